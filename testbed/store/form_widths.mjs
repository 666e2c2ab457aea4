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

// The text parts in the order the daemon sends them, before the "file" part.
export const FORM_FIELD_ORDER = Object.freeze(Object.keys(FORM_FIELD_LIMITS));

// Returns a list of complaints (empty when everything fits). The daemon's form
// has no part for any other field, so an extra field is a complaint too.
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
  for (const name of Object.keys(fields)) {
    if (!(name in FORM_FIELD_LIMITS)) problems.push(`field "${name}" has no part in the daemon's form`);
  }
  return problems;
}

export function assertFormFits(post) {
  const problems = formWidthProblems(post);
  if (problems.length) {
    throw new Error(`presigned POST does not fit the daemon's upload fields: ${problems.join('; ')}`);
  }
}
