// Runs before the style sheet applies. The launcher says in the page address when the page is
// painted without a GPU; the style sheet then draws the glass from a pre-blurred picture, and the
// background stays still (see modules/backdrop.js).
(() => {
  'use strict';
  if (new URLSearchParams(window.location.search).get('render') === 'software') {
    document.documentElement.dataset.render = 'software';
  }
})();
