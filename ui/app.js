import { createAskView } from './ask.js';
import { h, message } from './dom.js';
import { createIngestView } from './ingest.js';
import { createUnitView } from './unit.js';

// Views live in the URL's hash, so links, reloads and back and forward all work:
//   #/ask?mode=passages|facts&q=…   #/unit/<id>   #/ingest
const factories = { ask: createAskView, unit: createUnitView, ingest: createIngestView };

// A malformed escape is passed on as typed: the service says what is wrong with it.
function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function parse(hash) {
  const [path, query = ''] = hash.replace(/^#/, '').split('?', 2);
  const params = new URLSearchParams(query);
  const parts = path.split('/').filter(Boolean);
  if (parts.length === 0) return { name: 'ask', params };
  if (parts[0] === 'unit' && parts.length === 2) return { name: 'unit', arg: decoded(parts[1]), params };
  if (parts.length === 1 && factories[parts[0]]) return { name: parts[0], params };
  return { name: 'missing', params };
}

function createMissingView() {
  const heading = h('h1', { tabindex: -1 }, 'No such page');
  return {
    root: h(
      'section',
      { class: 'view' },
      heading,
      message('error', 'This address names no view of the page.', 'Ask a question or ingest a document instead.'),
    ),
    heading,
    title: 'No such page',
    show() {},
  };
}

const main = document.getElementById('main');
const views = {};
let current = null;

function route() {
  const { name, arg, params } = parse(location.hash);
  const view = (views[name] ??= (factories[name] ?? createMissingView)());
  const changed = current !== view;
  if (changed) {
    main.replaceChildren(view.root);
    current = view;
  }
  document.title = `${view.title} · lexgraph`;
  for (const link of document.querySelectorAll('.site-nav a')) {
    if (link.dataset.view === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  view.show(name === 'unit' ? arg : params);
  // A new view takes the focus to its heading, so keyboard and screen reader users start there.
  if ((changed || name === 'unit') && route.started) view.heading.focus();
  route.started = true;
}

// The skip link would otherwise leave the view for a hash that names none.
document.querySelector('.skip')?.addEventListener('click', (event) => {
  event.preventDefault();
  main.focus();
});
window.addEventListener('hashchange', route);
route();
