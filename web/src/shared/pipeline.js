// The "state" payload of a pipeline event is the JSON text of the state's name ("\"recording\"").
// Returns the name, or null when the payload is not a JSON string.
export function decodeStateName(payload) {
  try {
    const value = JSON.parse(payload);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}
