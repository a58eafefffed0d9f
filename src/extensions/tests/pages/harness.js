/* Helpers of the test host pages: run scenarios one after another, each in a frame of its own,
   record every message the frame sends, and write the results as JSON into the page. */
const MARKER = '__qelExtensionBridge';
const params = new URLSearchParams(location.search);
// The origin of the test extension "pagetest", and the extension server's own address.
export const base = params.get('base');
export const server = params.get('server');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function writeResults(results) {
  const out = document.createElement('script');
  out.type = 'application/json';
  out.id = 'results';
  out.textContent = JSON.stringify(results);
  document.body.appendChild(out);
}

// A frame showing `url`, with everything it posts recorded in `received` (bridge messages) and
// `reports` (the page's own test reports).
export function openFrame(url) {
  const frame = document.createElement('iframe');
  const ctx = { frame, received: [], reports: [], waiters: [] };
  const t0 = performance.now();
  window.addEventListener('message', (event) => {
    if (event.source !== frame.contentWindow) return;
    const data = event.data;
    if (data && data.__qelTest) ctx.reports.push(data.report);
    else if (data && data[MARKER] === true) ctx.received.push(Object.assign({ at: performance.now() - t0, keys: Object.keys(data) }, data));
    ctx.waiters = ctx.waiters.filter((w) => !w());
  });
  ctx.waitFor = (predicate, from = 'received') =>
    new Promise((resolve) => {
      const check = () => {
        const found = ctx[from].find(predicate);
        if (found) resolve(found);
        return Boolean(found);
      };
      if (!check()) ctx.waiters.push(check);
    });
  ctx.report = () => ctx.waitFor(() => true, 'reports');
  ctx.send = (message) => frame.contentWindow.postMessage(Object.assign({ [MARKER]: true }, message), '*');
  ctx.event = (event, payload) => ctx.send({ kind: 'bridge-event', event, payload });
  ctx.respond = (requestId, ok, value) =>
    ctx.send(ok ? { kind: 'bridge-response', requestId, ok: true, result: value } : Object.assign({ kind: 'bridge-response', requestId, ok: false }, value));
  ctx.boot = (phase) => ctx.waitFor((m) => m.kind === 'bridge-event' && m.event === 'bridge:script-loaded-v2' && m.payload.phase === phase);
  frame.src = url;
  document.body.appendChild(frame);
  return ctx;
}

export async function runAll(scenarios) {
  const results = {};
  for (const [name, run] of Object.entries(scenarios)) {
    try {
      results[name] = await run();
    } catch (e) {
      results[name] = { failed: String(e && e.stack ? e.stack : e) };
    }
  }
  writeResults(results);
}
