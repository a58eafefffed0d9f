/* extension-bridge.js */
