// The vocabulary of the RTOS link as the tests speak it: event ids, message
// ids, payload builders and the status report text.

export const EV = Object.freeze({
  CARD_INSERTED: 1,
  CARD_REMOVED: 2,
  CARD_FORMATTED: 3,
  USER_INFO: 6,
  CONNECTION_STATUS: 8,
  TRIP_NODE_ID_INFO: 10,
  TRIP_NODE_DATA: 11,
  EVENT_NODE_DATA: 12,
  USER_LOGIN: 13,
  TRIP_INIT: 14,
  CREATE_TRIP_NODE: 15,
  UPLOAD_ALL: 20,
  UPLOAD_PROGRESS: 21,
  PARKING_MODE: 22,
});

export const MSG = Object.freeze({
  USER_LOGIN: 0x10000001,
  TRIP_INIT: 0x10000002,
  CREATE_TRIP_NODE: 0x10000003,
  CREATE_TRIP_NODE_EVENT: 0x10000004,
  TRIP_NODE_UPLOAD: 0x10000005,
  MEDIA_UPLOAD: 0x10000006,
  TRIP_NODE_UPLOAD_STATUS: 0x10000007,
  UPLOAD_ALL: 0x10000008,
  UPLOAD_PROGRESS: 0x10000009,
  VIDEO_UPLOAD_DONE: 0x1000000a,
  PARKING_MODE: 0x1000000b,
});

// Every frame travels under this one event id, whatever message it carries.
export const RTOS_NOTIFY_EVENT = 0x10000007;

export const ACK_TEXT = '{"code":0,"status":0,"message":"RTOS_MSG_VIDEO_UPLOAD_DONE"}';

// The status report exactly as the daemon writes it. JSON.stringify escapes
// the message the way the daemon must for plain texts; for texts with quotes
// or control characters compare the parsed report instead.
export function statusText(code, status, message) {
  return `{"code":${code},"status":${status},"message":${JSON.stringify(message)}}`;
}

// Event 6: the account and the base URLs.
export function userInfo({ authBase, api, email = 'driver@example.com', password = 'secret-pass', serial = 'SN-E2E-0001' }) {
  return { url: { auth_base: authBase, api }, user: { id: email, password, device_sn: serial } };
}

// Events 11 and 12: one node's data. Values stay within the field widths.
export function nodeData(overrides = {}) {
  const base = {
    trip: { num: '1', id: 'trip-from-rtos' },
    node: { status: 'ACTIVE', id: '1', type: 'Trip-Node' },
    video: { name: 'e2e-video.mp4', size: '1024' },
    time: { incident_time: '2024-05-01T10:00:00Z', daylight: 'true', offset: '-300' },
    sensor: { lat: '52.52', lon: '13.40', alt: '34', speed: '50', speed_unit: 'kmh', speed_mph: '31', dir: '270' },
    gyro: { x: '0.1', y: '0.2', z: '0.3' },
  };
  const merged = {};
  for (const key of Object.keys(base)) merged[key] = { ...base[key], ...(overrides[key] || {}) };
  return merged;
}

// Event 10: the ids of the event node.
export function nodeIds({ tripId = 'trip-from-ids', eventNodeId = 'event-node-1', incidentReportId = 'incident-0' } = {}) {
  return { node: { trip_init_id: tripId, event_node_id: eventNodeId, incident_report_id: incidentReportId } };
}

// Event 22: a parking report.
export function parkingReport({ id = 'CAM-1', latitude = '48.85', longitude = '2.35', dateTime = '2024-05-01T11:00:00Z', mode = 'PARKED' } = {}) {
  return { Id: id, latitude, longitude, dateTime, mode };
}
