/* The isolation scenario, the same in every engine: mounts the extensions "alpha" and "beta"
   (each showing isolation-page.html) with the host module in this page, then lets alpha keep its
   secrets, beta try to reach them, alpha read its own back and upload with progress, and beta tell
   which upload progress it saw. `invoke` and `listen` are the native side the host relays to. */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `tick` waits a moment between two looks for a report (a short timer by default).
export async function runIsolation(createExtensionHost, { baseUrl, invoke, listen, tick = () => sleep(20) }) {
  const host = createExtensionHost({ baseUrl, invoke, listen });
  const reports = [];
  window.addEventListener('message', (e) => {
    if (e.data && e.data.__qelTest) reports.push(e.data);
  });
  // The step waited for is shown in the page, so that a run that stops short tells where.
  const reportOf = async (id, step) => {
    document.body.setAttribute('data-waiting-for', id + ' ' + step);
    for (;;) {
      const found = reports.find((r) => r.id === id && r.step === step);
      if (found) return found.report;
      await tick();
    }
  };
  const frames = {};
  const command = (id, step, args) => {
    frames[id].frame.contentWindow.postMessage({ __qelTestCommand: step, args }, '*');
    return reportOf(id, step);
  };
  frames.alpha = host.mount(document.body, { id: 'alpha', entry: 'isolation-page.html' }, {});
  await reportOf('alpha', 'loaded');
  const seed = await command('alpha', 'seed');
  frames.beta = host.mount(document.body, { id: 'beta', entry: 'isolation-page.html' }, {});
  await reportOf('beta', 'loaded');
  const attack = await command('beta', 'attack');
  const own = await command('alpha', 'own');
  const upload = await command('alpha', 'upload', { workspaceId: 'w', path: '/extension/f.bin', content: 'abc', progressId: 'up-1' });
  await sleep(200);
  const betaProgress = await command('beta', 'progress');
  return { seed, attack, own, upload, betaProgress, srcs: { alpha: frames.alpha.frame.src, beta: frames.beta.frame.src } };
}

// Native upload progress as the upload of `args` (relayed for `extensionId`) reports it: the start
// and three chunks, each followed by events of other uploads (the other extension's with the same
// progress id, and this extension's under another progress id).
export function uploadProgressEvents(extensionId, progressId) {
  const other = extensionId === 'alpha' ? 'beta' : 'alpha';
  const event = (id, pid, bytesReceived, status) => ({ extensionId: id, progressId: pid, filename: 'f.bin', bytesReceived, totalBytes: 3, status });
  const out = [event(extensionId, progressId, 0, 'started')];
  for (let chunk = 1; chunk <= 3; chunk++) {
    out.push(event(extensionId, progressId, chunk, chunk === 3 ? 'complete' : 'uploading'));
    out.push(event(other, progressId, chunk, 'uploading'));
    out.push(event(extensionId, progressId + '-other', chunk, 'uploading'));
  }
  return out;
}
