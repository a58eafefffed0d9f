/* Keeps an extension page's light or dark theme and design-token overrides in step with the host.
   A module: import { initHostThemeBridge } from '/shared/qel-extension-theme.js'. It follows the
   host through the extension bridge when the page has loaded it, and otherwise listens to the
   host's theme messages itself. */

const TOKEN_PREFIX = '--qel-extension-';
const MARKER = '__qelExtensionBridge';

const DEFAULT_THEME_STATE = Object.freeze({
  theme: 'light',
  effectiveTheme: 'light',
  systemPrefersDark: false,
  designTokenVersion: 1,
  designTokens: Object.freeze({}),
});

export const LOCAL_THEME_EVENT = 'qel-extension-theme:changed';

const VALID_THEMES = new Set(['light', 'dark', 'system']);

const listeners = new Set();
let currentState = Object.assign({}, DEFAULT_THEME_STATE, { designTokens: {} });
let activeCleanup = null;

function themeName(value, fallback) {
  const name = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return VALID_THEMES.has(name) ? name : fallback;
}

export function normalizeThemeState(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const systemPrefersDark = Boolean(p.systemPrefersDark);
  let effectiveTheme = themeName(p.effectiveTheme, '');
  if (effectiveTheme !== 'dark' && effectiveTheme !== 'light') {
    const chosen = themeName(p.theme, 'light');
    effectiveTheme = chosen === 'dark' || chosen === 'light' ? chosen : systemPrefersDark ? 'dark' : 'light';
  }
  const theme = themeName(p.theme, effectiveTheme);
  const version = Number(p.designTokenVersion);
  const designTokens = {};
  const tokens = p.designTokens;
  if (tokens && typeof tokens === 'object' && !Array.isArray(tokens)) {
    for (const [name, value] of Object.entries(tokens)) {
      if (name.startsWith(TOKEN_PREFIX) && value !== null && value !== undefined) designTokens[name] = String(value);
    }
  }
  return Object.assign({}, DEFAULT_THEME_STATE, {
    theme,
    effectiveTheme,
    systemPrefersDark,
    designTokenVersion: Number.isFinite(version) ? version : 1,
    designTokens,
  });
}

export function applyHostTheme(payload = currentState) {
  const state = normalizeThemeState(payload);
  currentState = state;
  if (typeof document === 'undefined') return state;
  const dark = state.effectiveTheme === 'dark';
  const root = document.documentElement;
  root.setAttribute('data-theme', state.effectiveTheme);
  root.dataset.qelExtensionTheme = state.theme;
  root.dataset.qelExtensionTokenVersion = String(state.designTokenVersion);
  for (const element of [root, document.body]) {
    if (!element) continue;
    element.classList.toggle('dark', dark);
    element.classList.toggle('light', !dark);
  }
  for (const [name, value] of Object.entries(state.designTokens)) root.style.setProperty(name, value);
  return state;
}

export function getHostTheme() {
  return currentState;
}

export function onHostThemeChanged(callback) {
  if (typeof callback !== 'function') throw new Error('onHostThemeChanged requires a callback');
  listeners.add(callback);
  callback(currentState);
  return () => {
    listeners.delete(callback);
  };
}

function emit(payload) {
  const state = applyHostTheme(payload);
  for (const callback of Array.from(listeners)) {
    try {
      callback(state);
    } catch (e) {
      console.error('extension theme listener failed', e);
    }
  }
  window.dispatchEvent(new CustomEvent(LOCAL_THEME_EVENT, { detail: state }));
  return state;
}

function systemPrefersDark() {
  try {
    return Boolean(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (e) {
    return false;
  }
}

function initialTheme() {
  const requested = new URLSearchParams(window.location.search).get('theme') || '';
  const prefersDark = systemPrefersDark();
  const effective = themeName(requested, prefersDark ? 'dark' : 'light');
  return normalizeThemeState({ theme: effective, effectiveTheme: effective, systemPrefersDark: prefersDark });
}

export function initHostThemeBridge(options = {}) {
  if (typeof window === 'undefined') return () => {};
  if (activeCleanup) return activeCleanup;
  if (!options || options.applyInitial !== false) emit(initialTheme());
  const bridge = window.qelExtensionBridge;
  if (bridge && typeof bridge.getTheme === 'function') emit(bridge.getTheme());
  let cleanup;
  if (bridge && typeof bridge.onThemeChanged === 'function') {
    const unsubscribe = bridge.onThemeChanged(emit);
    cleanup = () => {
      unsubscribe();
      if (activeCleanup === cleanup) activeCleanup = null;
    };
  } else {
    const listener = (event) => {
      const data = event.data;
      if (event.source !== window.parent || !data || typeof data !== 'object') return;
      if (data[MARKER] !== true || data.kind !== 'bridge-event' || data.event !== 'theme:changed') return;
      emit(data.payload);
    };
    window.addEventListener('message', listener);
    cleanup = () => {
      window.removeEventListener('message', listener);
      if (activeCleanup === cleanup) activeCleanup = null;
    };
  }
  activeCleanup = cleanup;
  return cleanup;
}
