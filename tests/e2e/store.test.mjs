// The test bed's store must be a real verifier of presigned POSTs, or the
// daemon's upload tests prove nothing. These cases send the form as the daemon
// does (the seven text parts in its order, then the file) with curl, and check
// the store's verdict and what it kept.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FORM_FIELD_ORDER } from '../../testbed/store/form_widths.mjs';
import { sharedStore } from '../../testbed/store/shared.mjs';

let store;
let scratch;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'store-test-'));
  store = await sharedStore();
});

after(async () => {
  await store?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// Posts the form with curl; resolves to { status, body }.
function curlPost(url, fields, filePath) {
  const bodyPath = path.join(scratch, `answer-${randomBytes(4).toString('hex')}`);
  const args = ['-sS', '--cacert', store.caCertPath, '-o', bodyPath, '-w', '%{http_code}'];
  // --form-string sends the value as it stands, like the daemon's data parts
  // (no '@' or '<' file references).
  for (const name of FORM_FIELD_ORDER) args.push('--form-string', `${name}=${fields[name]}`);
  args.push('-F', `file=@${filePath}`, url);
  return new Promise((resolve, reject) => {
    execFile('curl', args, (err, stdout, stderr) => {
      if (err) return reject(new Error(`curl failed: ${stderr || err.message}`));
      resolve({ status: Number(stdout), body: fs.readFileSync(bodyPath, 'utf8') });
    });
  });
}

function sampleFile(name, size) {
  const filePath = path.join(scratch, name);
  const bytes = randomBytes(size);
  fs.writeFileSync(filePath, bytes);
  return { filePath, sha256: createHash('sha256').update(bytes).digest('hex') };
}

const uniqueKey = (label) => `t/${label}-${randomBytes(4).toString('hex')}.mp4`;

async function assertNoObject(key) {
  await assert.rejects(store.getObject(key), (err) => err.name === 'NoSuchKey',
    `nothing may be stored under ${key}`);
}

describe('store verifies presigned POST forms', () => {
  test('a valid form is stored byte for byte and answered 204', async () => {
    const key = uniqueKey('valid');
    // An odd size, so a cut or padded last chunk shows in the hash.
    const { filePath, sha256 } = sampleFile('valid.mp4', 300 * 1024 + 7);
    const { url, fields } = await store.presignPost(key, { maxBytes: 1 << 20 });
    const answer = await curlPost(url, fields, filePath);
    assert.equal(answer.status, 204, answer.body);
    assert.equal(answer.body, '');
    assert.equal(await store.objectSha256(key), sha256);
  });

  const refusals = [
    {
      name: 'a tampered signature',
      edit: (fields) => {
        const sig = fields['X-Amz-Signature'];
        return { ...fields, 'X-Amz-Signature': (sig[0] === '0' ? '1' : '0') + sig.slice(1) };
      },
      storedUnder: (fields) => fields.key,
    },
    {
      name: 'a key outside the policy condition',
      edit: (fields) => ({ ...fields, key: `${fields.key}.other` }),
      storedUnder: (fields) => `${fields.key}.other`,
    },
  ];

  for (const c of refusals) {
    test(`${c.name} is refused with 403 and nothing is stored`, async () => {
      const { filePath } = sampleFile('refused.mp4', 4096);
      const { url, fields } = await store.presignPost(uniqueKey('refused'), { maxBytes: 1 << 20 });
      const answer = await curlPost(url, c.edit(fields), filePath);
      assert.equal(answer.status, 403, answer.body);
      assert.match(answer.body, /AccessDenied|SignatureDoesNotMatch/);
      await assertNoObject(c.storedUnder(fields));
    });
  }
});
