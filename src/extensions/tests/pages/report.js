/* Page side of the tests: hands a result to the test host page. */
window.report = function (value) {
  window.parent.postMessage({ __qelTest: true, report: JSON.parse(JSON.stringify(value === undefined ? null : value)) }, '*');
};
window.settled = function (promise) {
  return promise.then(
    (value) => ({ ok: true, value }),
    (e) => ({ ok: false, name: e && e.name, message: e && e.message, isError: e instanceof Error, bridgeError: e && e.bridgeError !== undefined ? e.bridgeError : null, causeIsBridgeError: Boolean(e && e.bridgeError !== undefined && e.cause === e.bridgeError) })
  );
};
