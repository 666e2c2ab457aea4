// How soon a worker takes its work: event 7 to its acknowledgement frame (the
// message worker) and event 20 to the pipeline's first request at the cloud
// (the upload worker), with random pauses between the samples so that none
// lines up with a poll. Median and worst of COUNT samples each.
//
//   node bench/latency.mjs DAEMON [COUNT]
import { randomInt } from 'node:crypto';
import path from 'node:path';

import { EV, MSG } from '../tests/e2e/lib/events.mjs';
import { openScope } from '../tests/e2e/lib/scope.mjs';
import { sleep } from '../tests/e2e/lib/timeouts.mjs';
import { recordVideo, startUploadScene } from '../tests/e2e/lib/upload_scene.mjs';

const SENSOR_INFO = 7;

function figures(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { count: samples.length, medianMs: median, worstMs: sorted.at(-1) };
}

async function main() {
  const [binary, countText = '20'] = process.argv.slice(2);
  if (!binary) throw new Error('usage: node bench/latency.mjs DAEMON [COUNT]');
  process.env.MEDIARELAY_BIN = path.resolve(binary);
  const count = Number(countText);
  const scope = openScope();
  try {
    const scene = await startUploadScene(scope.t, { store: null });
    const { cloud, peer } = scene;
    await scene.signIn();

    const acks = [];
    for (let i = 0; i < count; i++) {
      await sleep(randomInt(1000));
      const since = peer.mark();
      const sent = Date.now();
      await peer.send(SENSOR_INFO, '{"sensor":"ready"}');
      acks.push((await peer.waitFrame(MSG.VIDEO_UPLOAD_DONE, 5000, since)).at - sent);
    }

    const firstRequests = [];
    for (let i = 0; i < count; i++) {
      const video = recordVideo(scope.t, { label: `latency-${i}`, size: 4096 });
      await scene.sendEventNode(video);
      await sleep(randomInt(1000));
      const since = peer.mark();
      const requests = cloud.requests.length;
      const sent = Date.now();
      await peer.send(EV.UPLOAD_ALL);
      await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, 30000, since);
      firstRequests.push(cloud.requests[requests].startedAt - sent);
    }
    console.log(JSON.stringify({ binary, ack: figures(acks), firstRequest: figures(firstRequests) }));
  } finally {
    await scope.close();
  }
}

await main();
