/* The host end of the extension bridge: embeds extension pages from the extension server in
   frames, tells them when the host is ready and which theme is in force, and relays their
   requests to the native side.

     import { createExtensionHost } from './extension-host.js';
     const host = createExtensionHost({ baseUrl: await window.__QEL__.invoke('get_extension_base_url') });
     const mounted = host.mount(container, { id: info.id, entry: info.entry }, { modelId, theme });
     host.setTheme({ theme: 'system', effectiveTheme: 'dark', systemPrefersDark: true });

   Each extension is served from an origin of its own, http://<id>.localhost:PORT on the extension
   server's port, so no two extension pages can script each other or share storage. A message is
   taken only from a mounted frame (event.source) and only when it comes from that frame's own
   extension origin (event.origin); the extension is the frame's, never the id the message names.
   Replies and events go to that frame alone, addressed to its origin. */

const MARKER = '__qelExtensionBridge';
const UPLOAD_PROGRESS = 'extension-filesystem-upload-progress';
// The characters of an extension id; each id is one host name label under "localhost".
const EXTENSION_ID = /^[a-z0-9_-]+$/;

function bridgeMessage(kind, members) {
  return Object.assign({ [MARKER]: true, kind }, members);
}

function errorValue(error) {
  if (error instanceof Error) return error.message;
  return error === undefined ? null : error;
}

export function createExtensionHost(options) {
  const opts = options || {};
  const shell = typeof window !== 'undefined' ? window.__QEL__ : undefined;
  const invoke = opts.invoke || (shell && shell.invoke);
  const listen = opts.listen || (shell && shell.listen);
  const baseUrl = String(opts.baseUrl || '').replace(/\/+$/, '');
  const server = new URL(baseUrl);
  // The origin that serves extension `id`: its own host name on the server's port.
  const originOf = (id) => server.protocol + '//' + id + '.localhost' + (server.port ? ':' + server.port : '');
  // Per mounted frame's window: the extension it shows and what its embedder gave.
  const frames = new Map();
  let theme = opts.theme || null;
  let nextChannel = 1;

  function post(entry, message) {
    if (entry.frame.contentWindow) entry.frame.contentWindow.postMessage(message, entry.origin);
  }

  function respond(entry, requestId, promise) {
    Promise.resolve(promise).then(
      (result) => post(entry, bridgeMessage('bridge-response', { requestId, ok: true, result })),
      (error) => post(entry, bridgeMessage('bridge-response', { requestId, ok: false, error: errorValue(error) }))
    );
  }

  function sendEvent(entry, event, payload) {
    post(entry, bridgeMessage('bridge-event', { event, payload }));
  }

  function relayInvoke(entry, data) {
    const args = data.args === undefined ? {} : data.args;
    if (data.command === 'host_add_log') {
      return invoke('add_log', { message: args.message, metadata: args.metadata });
    }
    const call = () => invoke('extension_invoke', { extensionId: entry.id, command: data.command, args });
    if (data.command === 'filesystem_upload_file') return withUploadProgress(entry, args, call);
    return call();
  }

  // Runs the upload `call`, passing the native progress events of this upload (this extension's,
  // with the upload's progress id) to the frame that started it, as "filesystem-upload-progress".
  // The listener is in place before the upload starts and removed when it settles.
  function withUploadProgress(entry, args, call) {
    const progressId = args && args.progressId !== undefined && args.progressId !== null ? String(args.progressId) : '';
    if (!progressId || !listen) return call();
    const listening = Promise.resolve(
      listen(UPLOAD_PROGRESS, (e) => {
        const p = e && e.payload;
        if (p && p.extensionId === entry.id && String(p.progressId) === progressId) {
          sendEvent(entry, 'filesystem-upload-progress', p);
        }
      })
    );
    const stop = () => listening.then((fn) => typeof fn === 'function' && fn(), () => {});
    return listening.then(call, call).then(
      (result) => stop().then(() => result),
      (error) => stop().then(() => Promise.reject(error))
    );
  }

  function relayStream(entry, data) {
    if (!entry.modelId) return Promise.reject(new Error('no model is selected for extension chats'));
    const channel = 'extension-' + entry.id + '-' + nextChannel++;
    const requestId = data.requestId;
    const unlisten = [
      listen('onMessageToken:' + channel, (e) => sendEvent(entry, 'stream-chat-token', { requestId, token: e.payload })),
      listen('onContextSummarizationNeeded:' + channel, (e) =>
        sendEvent(entry, 'stream-chat-summarization-needed', { requestId, info: e.payload })
      ),
    ];
    const stopListening = () => Promise.all(unlisten).then((fns) => fns.forEach((fn) => typeof fn === 'function' && fn()));
    return invoke('stream_chat_command', {
      modelId: entry.modelId,
      thread: data.thread,
      prompt: data.prompt === undefined ? '' : data.prompt,
      extraOptions: data.extraOptions === undefined ? null : data.extraOptions,
      withDocuments: data.withDocuments === undefined ? null : data.withDocuments,
      streamEventChannel: channel,
    }).then(
      (result) => stopListening().then(() => result),
      (error) => stopListening().then(() => Promise.reject(error))
    );
  }

  function onMessage(event) {
    const entry = frames.get(event.source);
    if (!entry || event.origin !== entry.origin) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data[MARKER] !== true) return;
    switch (data.kind) {
      case 'invoke':
        respond(entry, data.requestId, relayInvoke(entry, data));
        break;
      case 'invoke-native':
        respond(
          entry,
          data.requestId,
          invoke('extension_invoke_native', {
            extensionId: entry.id,
            functionName: data.function,
            args: data.args === undefined ? {} : data.args,
          })
        );
        break;
      case 'stream-chat':
        respond(entry, data.requestId, relayStream(entry, data));
        break;
      case 'bridge-event':
        // Each page load pings once at its start: the page is listening now.
        if (data.event === 'bridge:script-loaded-v2' && data.payload && data.payload.phase === 'immediate') {
          sendEvent(entry, 'app:ready', {});
          if (theme) sendEvent(entry, 'theme:changed', theme);
        }
        break;
      default:
        break;
    }
  }

  window.addEventListener('message', onMessage);

  return {
    // Shows the extension `extension` ({ id, entry }) in a new frame inside `container`;
    // `options.modelId` is the model its chat streams use.
    mount(container, extension, mountOptions) {
      const mo = mountOptions || {};
      const frame = document.createElement('iframe');
      const id = String(extension.id);
      if (!EXTENSION_ID.test(id)) throw new Error('not an extension id: ' + id);
      const origin = originOf(id);
      const entryPath = String(extension.entry || 'index.html').replace(/^\/+/, '');
      const url = new URL(origin + '/' + id + '/' + entryPath);
      if (theme && theme.effectiveTheme) url.searchParams.set('theme', theme.effectiveTheme);
      frame.src = url.href;
      frame.title = mo.title || id;
      container.appendChild(frame);
      const entry = { id, origin, frame, modelId: mo.modelId || null };
      frames.set(frame.contentWindow, entry);
      return {
        frame,
        setModelId(modelId) {
          entry.modelId = modelId || null;
        },
        unmount() {
          frames.delete(frame.contentWindow);
          frame.remove();
        },
      };
    },
    // Sends the theme state to every mounted extension, and to those mounted later.
    setTheme(state) {
      theme = state;
      for (const entry of frames.values()) sendEvent(entry, 'theme:changed', state);
    },
    dispose() {
      window.removeEventListener('message', onMessage);
      frames.clear();
    },
  };
}
