// The daemon's log as a reader parses it: one thread's lines never land
// inside another's group of lines or half line, and text from outside (the
// RTOS, the cloud, file names) cannot start a line of its own.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EV, MSG, parkingReport, statusText } from './lib/events.mjs';
import { startEventBurst } from './lib/event_burst.mjs';
import { scaled, sleep } from './lib/timeouts.mjs';
import { recordVideo, startUploadScene } from './lib/upload_scene.mjs';

const TEST_TIMEOUT = scaled(120000);
const UNKNOWN_EVENT = 0x77;
const FORGED = 'mediarelay.cpp: Got signal 15, program exits!';

// The block the event thread prints for an unknown event: the line, an empty
// line, the length, the bytes 17 on the first line and 16 on the others,
// and the event's closing empty line.
function expectedDump(eventId, bytes) {
  let text = `cbEvent: unknown event 0x${eventId.toString(16).padStart(8, '0')}\n\ndata length: ${bytes.length}\n`;
  for (let i = 0; i < bytes.length; i += 1) {
    text += `${bytes[i].toString(16).padStart(2, '0')} `;
    if (i % 16 === 0 && i !== 0) text += '\n';
  }
  return `${text}\n\n`;
}

test('hex dumps, worker lines and the status echo stay whole while both print at once', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const { peer, daemon } = scene;
  const video = recordVideo(t, { label: 'whole-lines', size: 64 * 1024 });
  await scene.signIn();
  await scene.sendEventNode(video);

  // Unknown events keep the event thread printing dumps, and post no command.
  const payload = Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7 + 1) % 256));
  const burst = startEventBurst(peer, () => [UNKNOWN_EVENT, payload], { intervalMs: 2 });
  t.after(() => burst.stop());
  const logins = 4;
  for (let i = 0; i < logins; i += 1) {
    const frame = await scene.login();
    assert.equal(frame.text, statusText(1, 200, 'AWS_USER_LOGIN'));
  }
  const since = await scene.uploadAll();
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const dump = expectedDump(UNKNOWN_EVENT, payload);
  const head = dump.slice(0, dump.indexOf('\n') + 1);
  // The workers answer within milliseconds: the burst goes on until it has
  // printed enough dumps to judge.
  while (daemon.stdout.split(head).length - 1 < 20) await sleep(20);
  await burst.stop();
  await scene.logBarrier();

  const out = daemon.stdout;
  let dumps = 0;
  for (let at = out.indexOf(head); at >= 0; at = out.indexOf(head, at + 1)) {
    const got = out.slice(at, at + dump.length);
    assert.equal(got, dump, `the dump at offset ${at} has another line inside it`);
    dumps += 1;
  }
  assert.ok(dumps >= 20, `only ${dumps} dumps were printed`);

  const lines = out.split('\n');
  assert.ok(lines.filter((l) => l === '==> UserLogin').length >= logins, 'every login line is whole');
  assert.deepEqual(lines.filter((l) => l.includes('===> msg:')), ['===> msg:Upload status updated']);
});

test('control bytes from the RTOS, the cloud and file names are shown escaped', { timeout: TEST_TIMEOUT }, async (t) => {
  const scene = await startUploadScene(t);
  const { peer, daemon, cloud } = scene;
  await scene.signIn();

  // An RTOS text: the card name of event 1.
  await peer.send(EV.CARD_INSERTED, `SD0\n${FORGED}`);
  await daemon.waitOutput(`Got RTOS Card Inserted\nSD0\\n${FORGED} is inserted\n\n`, scaled(5000), { stream: 'stdout' });
  // Raw C1 bytes outside UTF-8 (NEL, a terminal's CSI) are controls too;
  // UTF-8 text stays as it came.
  await peer.send(EV.CARD_INSERTED, Buffer.concat([Buffer.from('SD1'), Buffer.from([0x85, 0x9b]), Buffer.from('2J caf\u00e9')]));
  await daemon.waitOutput('Got RTOS Card Inserted\nSD1\\x85\\x9b2J caf\u00e9 is inserted\n\n', scaled(5000), { stream: 'stdout' });

  // A file name from the RTOS and the cloud's texts in the upload's log.
  cloud.script('statusUpdate', { body: { code: 'SUCCESS', message: `done\r\n${FORGED}`, data: { requestID: 'request-1' } } });
  const name = `e2e\n${FORGED}\t.mp4`;
  await scene.sendEventNode({ name, size: 1024 });
  const since = await scene.uploadAll();
  await peer.waitFrame(MSG.TRIP_NODE_UPLOAD_STATUS, scaled(60000), since.frames);
  const shownName = `e2e\\n${FORGED}\\t.mp4`;
  await daemon.waitOutput(`file name :${shownName}\n`, scaled(5000), { stream: 'stdout', since: since.log });
  await daemon.waitOutput(`===> msg:done\\r\\n${FORGED}\n`, scaled(5000), { stream: 'stdout', since: since.log });
  await daemon.waitOutput(`======================>>> ${shownName} has been FAILED\n`, scaled(5000), { stream: 'stdout', since: since.log });

  // A refusal's body and the parking text, with the camera id from the RTOS.
  cloud.script('parking', { code: 200, body: { code: 'SUCCESS', message: { data: `noted\n${FORGED}` } } });
  const parked = peer.mark();
  await peer.send(EV.PARKING_MODE, parkingReport({ id: 'CAM\n\x1b[2J' }));  // the id's whole width
  await peer.waitFrame(MSG.PARKING_MODE, scaled(15000), parked);
  await daemon.waitOutput('==> ParkingMode[CAM\\n\\x1b[2J]\n', scaled(5000), { stream: 'stdout' });
  await daemon.waitOutput(`===> AWS_PARKING_MODE_EVENT: noted\\n${FORGED}\n`, scaled(5000), { stream: 'stdout' });
  cloud.script('login', { code: 200, body: `{"status":"FAIL"}\n${FORGED}` });
  await scene.login();
  await daemon.waitOutput(`{"status":"FAIL"}\\n${FORGED}\n`, scaled(5000), { stream: 'stdout' });

  await scene.logBarrier();
  assert.ok(!daemon.stdout.split('\n').includes(FORGED), 'no outside text started a line of its own');
  assert.ok(!daemon.stdout.includes('\x1b'), 'no escape byte reached the log');
});
