// The daemon keeps every upload target in a fixed-width text field of its
// event-node record (the width counts the terminating NUL), and sends each
// field whole as one form part. A presigned form that does not fit is refused
// by the daemon's upload init, so a test that means to upload must not hand
// one out: the test bed refuses to.

// Most characters each value may have: the record field's width minus its NUL.
export const FORM_FIELD_LIMITS = Object.freeze({
  'key': 1024,               // video_key, 1025
  'bucket': 63,              // bucket, 64
  'X-Amz-Algorithm': 256,    // amz_algorithm, 257
  'X-Amz-Credential': 256,   // amz_credential, 257
  'X-Amz-Date': 256,         // amz_date, 257
  'Policy': 4096,            // policy, 4097
  'X-Amz-Signature': 256,    // amz_signature, 257
});

export const URL_LIMIT = 2048; // video_url, 2049

// Every other field goes into a bounded list of the record: this many, each
// name and value within these lengths.
export const EXTRA_FIELD_COUNT = 16;
export const EXTRA_NAME_LIMIT = 127;
export const EXTRA_VALUE_LIMIT = 4095;

// The text parts in the order the daemon sends them, before the "file" part.
export const FORM_FIELD_ORDER = Object.freeze(Object.keys(FORM_FIELD_LIMITS));

// Returns a list of complaints (empty when everything fits).
export function formWidthProblems({ url, fields }) {
  const problems = [];
  if (url.length > URL_LIMIT) problems.push(`url is ${url.length} characters (at most ${URL_LIMIT}): ${url}`);
  for (const name of FORM_FIELD_ORDER) {
    const value = fields[name];
    if (typeof value !== 'string') problems.push(`field "${name}" is missing`);
    else if (value.length > FORM_FIELD_LIMITS[name]) {
      problems.push(`field "${name}" is ${value.length} characters (at most ${FORM_FIELD_LIMITS[name]})`);
    }
  }
  const extra = Object.keys(fields).filter((name) => !(name in FORM_FIELD_LIMITS));
  if (extra.length > EXTRA_FIELD_COUNT) problems.push(`${extra.length} extra fields (at most ${EXTRA_FIELD_COUNT})`);
  for (const name of extra) {
    if (name.length > EXTRA_NAME_LIMIT) problems.push(`field name "${name}" is ${name.length} characters (at most ${EXTRA_NAME_LIMIT})`);
    if (fields[name].length > EXTRA_VALUE_LIMIT) {
      problems.push(`field "${name}" is ${fields[name].length} characters (at most ${EXTRA_VALUE_LIMIT})`);
    }
  }
  return problems;
}

export function assertFormFits(post) {
  const problems = formWidthProblems(post);
  if (problems.length) {
    throw new Error(`presigned POST does not fit the daemon's upload fields: ${problems.join('; ')}`);
  }
}
