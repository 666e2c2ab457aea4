// The endpoints of the cloud service, matched on the end of the request path
// so that a base URL with a path of its own (".../auth", ".../api") still
// routes. Each pattern holds the query exactly as the daemon's builders write
// it: a request that loses or reorders its query is not this endpoint.
export const routes = [
  { endpoint: 'login', method: 'POST', pattern: /\/user\/login\?singleToken=true$/ },
  { endpoint: 'parking', method: 'POST', pattern: /\/device\/v2\/mode\/notifications$/ },
  { endpoint: 'tripInit', method: 'POST', pattern: /\/device\/v1\/camera\/trip\/init\?deviceType=camera$/ },
  { endpoint: 'uploadInit', method: 'POST', pattern: /\/device\/v1\/camera\/trip\/node\/upload\/init\?deviceType=camera$/ },
  { endpoint: 'statusUpdate', method: 'PUT', pattern: /\/device\/v1\/camera\/trip\/node\/upload\/status_update\?deviceType=camera$/ },
  { endpoint: 'tripNode', method: 'POST', pattern: /\/device\/v1\/camera\/trip\/([^/?]*)\/node\?deviceType=camera&ut=usr$/ },
  { endpoint: 'mayday', method: 'POST', pattern: /\/device\/v1\/camera\/trip\/([^/?]*)\/mayday$/ },
  // The default presigned targets point here: a form sink that keeps the
  // bytes and answers like a store that accepted them.
  { endpoint: 'storage', method: 'POST', pattern: /\/storage\/[^?]+$/ },
];

export const endpoints = routes.map((r) => r.endpoint);

// Returns { endpoint, tripId, methodAllowed } or null for an unknown path.
export function matchRoute(method, path) {
  for (const route of routes) {
    const m = route.pattern.exec(path);
    if (!m) continue;
    return {
      endpoint: route.endpoint,
      tripId: m[1] === undefined ? undefined : decodeURIComponent(m[1]),
      methodAllowed: method === route.method,
    };
  }
  return null;
}
