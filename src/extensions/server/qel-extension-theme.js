/* qel-extension-theme.js */
