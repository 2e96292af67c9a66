// The AI & Cleanup page's line about this machine: "linux/x86_64, 16 GB RAM" and so on.
export function machineText(caps) {
  let text = `${caps.os}/${caps.arch}, ${Math.round(caps.total_ram_gb)} GB RAM`;
  if (caps.apple_silicon) text += ', Apple Silicon GPU';
  if (caps.nvidia_vram_gb) text += `, NVIDIA ${Math.round(caps.nvidia_vram_gb)} GB`;
  return text;
}

export function tierText(tier) {
  if (tier === 'A') return 'Tier A — full AI cleanup with a 7-8B model';
  if (tier === 'B') return 'Tier B — AI cleanup with a compact 3B model';
  return "Tier C — rules-only cleanup (this machine can't run a local AI model comfortably)";
}
