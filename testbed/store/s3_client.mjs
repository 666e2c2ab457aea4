// The store's S3 side as the test bed uses it: an SDK client for the local
// gateway, presigned POST forms as the test cloud hands them to the daemon,
// and signed reads of what the daemon stored.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { CreateBucketCommand, GetObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { createPresignedPost } from '@aws-sdk/s3-presigned-post';
import { assertFormFits } from './form_widths.mjs';

// The SDK warns on every Node older than its next minimum; the test log has no
// use for it. Read when a client is constructed.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

export const DEFAULT_REGION = 'us-east-1';
export const DEFAULT_MAX_BYTES = 1 << 30;
export const DEFAULT_EXPIRES_SECONDS = 3600;

// Path-style addressing keeps the URL at "https://127.0.0.1:PORT/BUCKET";
// a virtual-hosted name would need DNS and a longer URL. The agent trusts the
// test CA only for this client, leaving the process's trust store alone.
export function makeS3Client({ endpoint, region, accessKey, secretKey, caCertPath }) {
  const httpsAgent = new https.Agent({ ca: fs.readFileSync(caCertPath), keepAlive: true });
  return new S3Client({
    endpoint,
    region,
    forcePathStyle: true,
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    requestHandler: { httpsAgent },
    // The gateway runs on loopback: a failure is a fault to see, not to retry.
    maxAttempts: 1,
  });
}

export async function createBucket(client, bucket) {
  await client.send(new CreateBucketCommand({ Bucket: bucket }));
}

function policyConditions(policyBase64) {
  return JSON.parse(Buffer.from(policyBase64, 'base64').toString('utf8')).conditions;
}

function assertLengthRange(fields) {
  const conditions = policyConditions(fields.Policy);
  const range = conditions.find((c) => Array.isArray(c) && c[0] === 'content-length-range');
  if (!range) throw new Error('presigned POST policy has no content-length-range condition');
}

// A presigned POST for `key` in the daemon's field order: the seven fixed
// fields first, then every other field the SDK gave (`fields` asked for here,
// each of which the SDK also makes a policy condition; a session token of
// temporary credentials) in the SDK's order. The size range is always a
// condition. Throws when a field would not fit the daemon's record.
export async function presignPost(client, bucket, key, {
  expiresSeconds = DEFAULT_EXPIRES_SECONDS, maxBytes = DEFAULT_MAX_BYTES, fields: extraFields = {},
} = {}) {
  const post = await createPresignedPost(client, {
    Bucket: bucket,
    Key: key,
    Conditions: [['content-length-range', 0, maxBytes]],
    Fields: extraFields,
    Expires: expiresSeconds,
  });
  const fields = {
    'key': post.fields.key,
    'bucket': post.fields.bucket,
    'X-Amz-Algorithm': post.fields['X-Amz-Algorithm'],
    'X-Amz-Credential': post.fields['X-Amz-Credential'],
    'X-Amz-Date': post.fields['X-Amz-Date'],
    'Policy': post.fields.Policy,
    'X-Amz-Signature': post.fields['X-Amz-Signature'],
  };
  for (const [name, value] of Object.entries(post.fields)) {
    if (!(name in fields)) fields[name] = value;
  }
  const shaped = { url: post.url, fields };
  assertFormFits(shaped);
  assertLengthRange(fields);
  return shaped;
}

// The stored object, whole. For large objects prefer objectSha256.
export async function getObject(client, bucket, key) {
  const res = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
  return Buffer.from(await res.Body.transformToByteArray());
}

// The stored object's sha256 in hex, streamed so a large upload is never held whole.
export async function objectSha256(client, bucket, key) {
  const res = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
  const hash = createHash('sha256');
  for await (const chunk of res.Body) hash.update(chunk);
  return hash.digest('hex');
}
