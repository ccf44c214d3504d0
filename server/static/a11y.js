// Keyboard help for the paste page: dialogs take the focus when they open,
// Escape closes them and gives the focus back to what opened them, and Tab
// stays inside an open dialog.
(function () {
  'use strict';
  var opener = null;

  function openDialog() {
    var dialogs = document.querySelectorAll('[role="dialog"]');
    for (var i = 0; i < dialogs.length; i++) {
      if (dialogs[i].style.display && dialogs[i].style.display !== 'none') return dialogs[i];
    }
    return null;
  }

  function focusable(root) {
    return root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])');
  }

  function closeDialog(d) {
    if (d.id === 'qrModal' && typeof window.hideQR === 'function') window.hideQR();
    else d.style.display = 'none';
    if (opener && document.contains(opener)) opener.focus();
    opener = null;
  }

  // Watch each dialog: when it is shown, move the focus into it.
  var dialogs = document.querySelectorAll('[role="dialog"]');
  for (var i = 0; i < dialogs.length; i++) {
    (function (d) {
      if (!d.hasAttribute('tabindex')) d.setAttribute('tabindex', '-1');
      new MutationObserver(function () {
        if (d.style.display && d.style.display !== 'none' && !d.contains(document.activeElement)) {
          opener = document.activeElement;
          var items = focusable(d);
          (items.length ? items[0] : d).focus();
        }
      }).observe(d, {attributes: true, attributeFilter: ['style']});
    })(dialogs[i]);
  }

  document.addEventListener('keydown', function (e) {
    var d = openDialog();
    if (!d) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeDialog(d);
    } else if (e.key === 'Tab') {
      var items = focusable(d);
      if (!items.length) return;
      var first = items[0], last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  });
})();
