// The receipt page: "Print receipt" calls window.print(); the page prints at
// once when its address ends in #print (or the page asks for it). Kestavion
// prints it without a dialog when the till is set up for that and then tells
// the page how it went ("kestavion-print", detail {ok, error}).
(function () {
  'use strict';
  var status = document.getElementById('print-status');
  window.addEventListener('kestavion-print', function (event) {
    var d = event.detail || {};
    status.textContent = d.ok ? 'Printed.' : 'Not printed: ' + (d.error || 'unknown error');
    status.className = d.ok ? 'ok' : 'error';
    var report = document.body.getAttribute('data-print-report');
    if (report) {
      fetch(report, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(d)})
        .catch(function () {});
    }
  });
  document.getElementById('print').addEventListener('click', function () {
    window.print();
  });
  // Once the page (its style sheets too) has loaded and is on screen: an
  // engine may drop a print asked for while the page is loading or hidden.
  if (location.hash === '#print' || document.body.getAttribute('data-autoprint') === 'yes') {
    var printed = false;
    var printWhenReady = function () {
      if (printed || document.readyState !== 'complete' || document.visibilityState !== 'visible') return;
      printed = true;
      window.setTimeout(function () { window.print(); }, 200);
    };
    window.addEventListener('load', printWhenReady);
    document.addEventListener('visibilitychange', printWhenReady);
    printWhenReady();
  }
})();
