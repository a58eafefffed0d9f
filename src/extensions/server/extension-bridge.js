/* The page side of the extension bridge: an extension page reaches the host window only through
   window messages. Loading this script installs window.qelExtensionBridge, whose operations send
   requests to the host (queued until the host says "app:ready", or 1.2 s after load) and whose
   listeners receive the host's events. */
(function () {
  'use strict';

  var MARKER = '__qelExtensionBridge';
  var READY_FALLBACK_MS = 1200;
  var REQUEST_TIMEOUT_MS = 15000;
  var STREAM_TIMEOUT_MS = 900000;
  var BRIDGE_BOOT_EVENT = 'bridge:script-loaded-v2';
  var UNKNOWN_ERROR = 'unknown extension bridge error';
  var TOKEN_PREFIX = '--qel-extension-';

  var listeners = new Map();
  var pending = new Map();
  var streamHandlers = new Map();
  var outboundQueue = [];
  var nextRequestId = 1;
  var appReady = false;
  var appReadyAckSent = false;
  var currentThemeState = null;

  function nowIso() {
    return new Date().toISOString();
  }

  // The query parameter extensionId, else the first segment of the page's path.
  function currentExtensionId() {
    try {
      var url = new URL(window.location.href);
      var fromQuery = (url.searchParams.get('extensionId') || '').trim();
      if (fromQuery) return fromQuery;
      var segments = url.pathname.split('/');
      for (var i = 0; i < segments.length; i++) {
        if (segments[i]) return segments[i];
      }
    } catch (e) {
      /* an address that does not parse */
    }
    return 'unknown-extension';
  }

  function message(kind, members) {
    var m = {};
    m[MARKER] = true;
    m.kind = kind;
    return Object.assign(m, members);
  }

  // The host is the window at the top that embeds this page directly. A page framed inside
  // another page (another extension's, say) neither sends its requests there nor takes messages
  // from it.
  function parentIsHost() {
    return window.parent === window.top;
  }

  function postToHost(m) {
    if (parentIsHost()) window.parent.postMessage(m, '*');
  }

  function sendEvent(event, payload) {
    try {
      postToHost(message('bridge-event', { event: event, payload: payload }));
    } catch (e) {
      /* pings and error reports never reach the page */
    }
  }

  function sendBootPing(phase) {
    sendEvent(BRIDGE_BOOT_EVENT, {
      phase: phase,
      extensionId: currentExtensionId(),
      href: String(window.location.href),
      timestamp: nowIso(),
    });
  }

  function flush() {
    if (!appReady || outboundQueue.length === 0) return;
    var queued = outboundQueue;
    outboundQueue = [];
    for (var i = 0; i < queued.length; i++) postToHost(queued[i]);
  }

  function markReady() {
    appReady = true;
    flush();
  }

  function postOrQueue(m) {
    if (appReady) postToHost(m);
    else outboundQueue.push(m);
  }

  // Errors

  function extractMessage(value, seen) {
    if (value === null || value === undefined) return UNKNOWN_ERROR;
    if (value instanceof Error) return String(value.message || value.name || UNKNOWN_ERROR).trim();
    if (typeof value === 'string') return value.trim() || UNKNOWN_ERROR;
    if (typeof value === 'object') {
      if (seen.indexOf(value) >= 0) return UNKNOWN_ERROR;
      seen.push(value);
      var direct = ['message', 'error', 'reason', 'description', 'details', 'code'];
      for (var i = 0; i < direct.length; i++) {
        var text = value[direct[i]];
        if (typeof text === 'string' && text.trim()) return text.trim();
      }
      var nested = ['error', 'cause', 'details', 'payload'];
      for (var j = 0; j < nested.length; j++) {
        var inner = value[nested[j]];
        if (inner === undefined || inner === value) continue;
        var found = extractMessage(inner, seen);
        if (found !== UNKNOWN_ERROR) return found;
      }
      try {
        var json = JSON.stringify(value);
        if (json !== undefined && json !== '{}') return json;
      } catch (e) {
        /* not representable as JSON */
      }
    }
    try {
      return String(value);
    } catch (e) {
      return UNKNOWN_ERROR;
    }
  }

  function bridgeError(error) {
    if (error instanceof Error) return error;
    var made = new Error(extractMessage(error, []));
    made.name = 'ExtensionBridgeError';
    if (error !== null && typeof error === 'object') {
      made.bridgeError = error;
      made.cause = error;
    }
    return made;
  }

  function timeoutError(kind) {
    return new Error("extension bridge request timeout for '" + kind + "'");
  }

  // Requests

  function sendRequest(kind, members) {
    var requestId = nextRequestId++;
    var extensionId = currentExtensionId();
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        if (!pending.has(requestId)) return;
        pending.delete(requestId);
        reject(timeoutError(kind));
      }, REQUEST_TIMEOUT_MS);
      pending.set(requestId, { resolve: resolve, reject: reject, timer: timer });
      postOrQueue(message(kind, Object.assign({ requestId: requestId, extensionId: extensionId }, members)));
    });
  }

  function invoke(command, args) {
    return sendRequest('invoke', { command: command, args: args === undefined ? {} : args });
  }

  function invokeNative(functionName, args) {
    return sendRequest('invoke-native', { function: functionName, args: args === undefined ? {} : args });
  }

  function streamChat(request, handlers) {
    var requestId = nextRequestId++;
    var extensionId = currentExtensionId();
    var req = request || {};
    if (!req.thread) return Promise.reject(new Error("streamChat requires a 'thread' object"));
    var h = handlers || {};
    return new Promise(function (resolve, reject) {
      function forget() {
        streamHandlers.delete(requestId);
      }
      var timer = setTimeout(function () {
        if (!pending.has(requestId)) return;
        pending.delete(requestId);
        forget();
        reject(timeoutError('stream-chat'));
      }, STREAM_TIMEOUT_MS);
      pending.set(requestId, {
        resolve: function (value) {
          forget();
          resolve(value);
        },
        reject: function (error) {
          forget();
          reject(error);
        },
        timer: timer,
      });
      streamHandlers.set(requestId, { onToken: h.onToken, onSummarizationNeeded: h.onSummarizationNeeded });
      postOrQueue(
        message('stream-chat', {
          requestId: requestId,
          extensionId: extensionId,
          thread: req.thread,
          prompt: req.prompt === undefined || req.prompt === null ? '' : req.prompt,
          extraOptions: req.extraOptions === undefined ? null : req.extraOptions,
          withDocuments: req.withDocuments === undefined ? null : req.withDocuments,
        })
      );
    });
  }

  // Events

  function on(event, callback) {
    var set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(callback);
    return function () {
      off(event, callback);
    };
  }

  function off(event, callback) {
    var set = listeners.get(event);
    if (set) set.delete(callback);
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (callback) {
      try {
        callback(payload);
      } catch (e) {
        console.error('extension bridge event callback failed', e);
      }
    });
  }

  function callStreamHandler(payload, name, value) {
    var handlers = payload ? streamHandlers.get(payload.requestId) : undefined;
    if (!handlers || typeof handlers[name] !== 'function') return;
    try {
      handlers[name](value);
    } catch (e) {
      console.error('extension bridge event callback failed', e);
    }
  }

  // Theme

  function isDark(value) {
    return typeof value === 'string' && value.toLowerCase() === 'dark';
  }

  function normalizeTheme(payload) {
    var p = payload && typeof payload === 'object' ? payload : {};
    var effectiveTheme = isDark(p.effectiveTheme !== undefined && p.effectiveTheme !== null ? p.effectiveTheme : p.theme)
      ? 'dark'
      : 'light';
    var theme = isDark(p.theme !== undefined && p.theme !== null ? p.theme : effectiveTheme) ? 'dark' : 'light';
    var tokens = p.designTokens;
    return {
      theme: theme,
      effectiveTheme: effectiveTheme,
      systemPrefersDark: Boolean(p.systemPrefersDark),
      designTokenVersion: Number(p.designTokenVersion) || 1,
      designTokens: tokens && typeof tokens === 'object' && !Array.isArray(tokens) ? tokens : {},
    };
  }

  function systemPrefersDark() {
    try {
      return Boolean(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch (e) {
      return false;
    }
  }

  function inferTheme() {
    var root = document.documentElement;
    var dark = root.classList.contains('dark') || root.getAttribute('data-theme') === 'dark';
    var name = dark ? 'dark' : 'light';
    return normalizeTheme({ theme: name, effectiveTheme: name, systemPrefersDark: systemPrefersDark() });
  }

  function getTheme() {
    return currentThemeState || inferTheme();
  }

  function applyHostThemeClasses(state) {
    var s = normalizeTheme(state === undefined ? getTheme() : state);
    currentThemeState = s;
    var dark = s.effectiveTheme === 'dark';
    var root = document.documentElement;
    root.setAttribute('data-theme', s.effectiveTheme);
    root.classList.toggle('dark', dark);
    if (document.body) {
      document.body.classList.toggle('dark', dark);
      document.body.classList.toggle('light', !dark);
    }
    Object.keys(s.designTokens).forEach(function (name) {
      if (name.indexOf(TOKEN_PREFIX) === 0) root.style.setProperty(name, String(s.designTokens[name]));
    });
    return s;
  }

  function onThemeChanged(callback) {
    if (typeof callback !== 'function') throw new Error('onThemeChanged requires a callback');
    callback(getTheme());
    return on('theme:changed', function (payload) {
      callback(normalizeTheme(payload));
    });
  }

  // Uploads

  function uploadFile(args, options) {
    var a = args || {};
    var given = a.progressId === undefined || a.progressId === null ? '' : String(a.progressId).trim();
    var progressId = given || 'filesystem-upload-' + Date.now() + '-' + nextRequestId;
    var onProgress = options && options.onProgress;
    var unsubscribe = null;
    if (typeof onProgress === 'function') {
      unsubscribe = on('filesystem-upload-progress', function (payload) {
        if (payload && String(payload.progressId) === progressId) onProgress(payload);
      });
    }
    function settle() {
      if (unsubscribe) unsubscribe();
    }
    return invoke('filesystem_upload_file', Object.assign({}, a, { progressId: progressId })).then(
      function (value) {
        settle();
        return value;
      },
      function (error) {
        settle();
        throw error;
      }
    );
  }

  // Receiving

  function onMessage(event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || data[MARKER] !== true) return;
    if (event.source !== window.parent || !parentIsHost()) return;
    if (data.kind === 'bridge-response') {
      var entry = pending.get(data.requestId);
      if (!entry) return;
      pending.delete(data.requestId);
      clearTimeout(entry.timer);
      if (data.ok === true) entry.resolve(data.result);
      else entry.reject(bridgeError(data.error === undefined ? UNKNOWN_ERROR : data.error));
      return;
    }
    if (data.kind !== 'bridge-event') return;
    var name = data.event;
    var payload = data.payload;
    if (name === 'app:ready') {
      markReady();
      if (!appReadyAckSent) {
        appReadyAckSent = true;
        sendBootPing('app-ready-ack-v2');
      }
    } else if (name === 'theme:changed') {
      applyHostThemeClasses(payload);
    } else if (name === 'stream-chat-token') {
      callStreamHandler(payload, 'onToken', payload && payload.token);
    } else if (name === 'stream-chat-summarization-needed') {
      callStreamHandler(payload, 'onSummarizationNeeded', payload && payload.info);
    }
    emit(name, payload);
  }

  // Load

  setTimeout(function () {
    if (!appReady) markReady();
  }, READY_FALLBACK_MS);

  window.addEventListener('message', onMessage);

  sendBootPing('immediate');

  window.addEventListener('error', function (event) {
    sendEvent('bridge:window-error', {
      extensionId: currentExtensionId(),
      message: (event && event.message) || 'unknown error',
      filename: (event && event.filename) || '',
      lineno: (event && event.lineno) || 0,
      colno: (event && event.colno) || 0,
      timestamp: nowIso(),
    });
  });

  window.addEventListener('unhandledrejection', function (event) {
    var reason = event ? event.reason : undefined;
    var text;
    try {
      text = String(typeof reason === 'string' ? reason : (reason && reason.message) || reason || 'unknown rejection');
    } catch (e) {
      text = 'unknown rejection';
    }
    sendEvent('bridge:unhandled-rejection', { extensionId: currentExtensionId(), reason: text, timestamp: nowIso() });
  });

  window.qelExtensionBridge = {
    invoke: invoke,
    invokeNative: invokeNative,
    on: on,
    off: off,
    getAppInfo: function () {
      return invoke('get_app_info');
    },
    addLog: function (messageText, metadata) {
      return invoke('host_add_log', { message: messageText, metadata: metadata === undefined ? {} : metadata });
    },
    listDir: function (args) {
      return invoke('filesystem_list_dir', args === undefined ? {} : args);
    },
    getFile: function (args) {
      return invoke('filesystem_get_file', args === undefined ? {} : args);
    },
    getDownloadLinkFile: function (args) {
      return invoke('filesystem_get_download_link_file', args === undefined ? {} : args);
    },
    deleteFile: function (args) {
      return invoke('filesystem_delete_file', args === undefined ? {} : args);
    },
    uploadFile: uploadFile,
    getTheme: getTheme,
    onThemeChanged: onThemeChanged,
    applyHostThemeClasses: applyHostThemeClasses,
    streamChat: streamChat,
  };
})();
