// Reads every crash envelope that the C++ side wrote (crashes_test, EnvelopeReadBack) with the
// envelope parser of @sentry/core and checks it finds the items the writer recorded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseEnvelope } from '@sentry/core';

const dir = process.env.CORVANE_ENVELOPE_DIR;
if (!dir) throw new Error('CORVANE_ENVELOPE_DIR names the folder with the envelopes and manifest.json');
const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));

for (const expected of manifest.envelopes) {
  test(`envelope ${expected.file}`, () => {
    const [header, items] = parseEnvelope(new Uint8Array(readFileSync(join(dir, expected.file))));
    assert.equal(header.event_id, expected.event_id ?? undefined);
    assert.equal(header.dsn, undefined);
    assert.equal(header.sent_at, undefined);
    assert.equal(items.length, expected.items.length);
    items.forEach(([itemHeader, payload], i) => {
      const want = expected.items[i];
      assert.equal(itemHeader.type, want.type);
      assert.equal(itemHeader.length, want.length);
      assert.ok(payload instanceof Uint8Array);
      assert.equal(payload.length, want.length);
      assert.equal(Buffer.from(payload).toString('base64'), want.base64);
      if (want.type === 'event') {
        const event = JSON.parse(new TextDecoder().decode(payload));
        assert.equal(event.event_id, expected.event_id);
        assert.equal(event.release, 'corvane@0.1.0');
      } else {
        assert.equal(itemHeader.filename, want.filename);
        assert.equal(itemHeader.attachment_type, want.attachment_type);
      }
    });
  });
}
