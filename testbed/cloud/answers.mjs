// The successful answers of the test cloud, one builder per endpoint, in the
// shapes the daemon's interpretation reads. Every value stays inside the field
// width the daemon stores it in, so a default answer never tests truncation.

// Presigned targets that need no real store: they point at the test cloud's
// own form sink. The daemon takes, in bytes: url up to 2048, key 1024, bucket
// 63, policy 4096, algorithm, date, credential and signature 256 each.
export function staticPresign({ baseUrl, n }) {
  const key = `videos/node-${n}.mp4`;
  const policy = Buffer.from(JSON.stringify({
    expiration: '2030-01-01T00:00:00Z',
    conditions: [{ bucket: 'videos' }, ['starts-with', '$key', 'videos/']],
  })).toString('base64');
  return {
    videoLink: {
      url: `${baseUrl}/storage/videos`,
      fields: {
        key,
        bucket: 'videos',
        'X-Amz-Algorithm': 'AWS4-HMAC-SHA256',
        'X-Amz-Credential': 'TESTACCESSKEY/20300101/us-east-1/s3/aws4_request',
        'X-Amz-Date': '20300101T000000Z',
        Policy: policy,
        'X-Amz-Signature': 'a'.repeat(64),
      },
    },
    mapLink: {
      url: `${baseUrl}/storage/maps`,
      fields: { key: `maps/node-${n}.json` },
    },
  };
}

export const defaultAnswers = {
  login: ({ n }) => ({ status: 'SUCCESS', data: { jwtToken: `test-token-${n}` } }),

  parking: ({ n }) => ({ code: 'SUCCESS', message: { data: `parking-noted-${n}` } }),

  tripInit: ({ n }) => ({ code: 'SUCCESS', data: { trip_init_id: `trip-${String(n).padStart(4, '0')}` } }),

  tripNode: ({ n }) => ({ code: 'SUCCESS', data: { nodeId: `node-${n}` } }),

  // A mayday states its verdict under "status", unlike the node answers.
  mayday: ({ n }) => ({ status: 'SUCCESS', data: { nodeId: `mayday-${n}` } }),

  uploadInit: ({ n, presigned }) => ({
    code: 'SUCCESS',
    data: {
      requestID: `request-${n}`,
      incidentReportID: `incident-${n}`,
      preSignUrl: presigned,
    },
  }),

  statusUpdate: ({ n, json }) => ({
    code: 'SUCCESS',
    message: 'Upload status updated',
    data: { requestID: (json && typeof json.requestID === 'string' && json.requestID) || `request-${n}` },
  }),
};
