import { api } from './api.js';
import { errorMessage, facts, h, unitLink } from './dom.js';

function when(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function nameOf(unit) {
  return unit.code ? `${unit.level} ${unit.code}` : unit.level;
}

// The units above this one, from the top of the document down. A lookup only names the
// parent, so the chain is followed one unit at a time; a failing lookup ends it where it is.
async function ancestors(unit) {
  const chain = [];
  const seen = new Set([unit.id]);
  let id = unit.parent_id;
  while (id && !seen.has(id) && chain.length < 32) {
    seen.add(id);
    let parent;
    try {
      ({ unit: parent } = await api.unit(id));
    } catch {
      break;
    }
    chain.unshift(parent);
    id = parent.parent_id;
  }
  return chain;
}

function render(doc, unit, above) {
  const parent = above.at(-1);
  return [
    h(
      'nav',
      { class: 'crumbs', 'aria-label': 'Place in the document' },
      h(
        'ol',
        {},
        h('li', {}, doc.title),
        above.map((u) => h('li', {}, unitLink(u.id, nameOf(u)))),
        h('li', { 'aria-current': 'page' }, nameOf(unit)),
      ),
    ),
    h('div', { class: 'unit-text', id: 'unit-text' }, unit.text),
    h(
      'div',
      { class: 'columns' },
      h(
        'section',
        { 'aria-labelledby': 'unit-fields' },
        h('h2', { id: 'unit-fields' }, 'Unit'),
        facts([
          ['Level', unit.level],
          ['Code', unit.code],
          ['Order', unit.order_index],
          [
            'Parent',
            unit.parent_id
              ? unitLink(unit.parent_id, parent?.id === unit.parent_id ? nameOf(parent) : unit.parent_id)
              : null,
          ],
          ['Identifier', h('code', {}, unit.id)],
          ['Stored', when(unit.created_at)],
        ]),
      ),
      h(
        'section',
        { 'aria-labelledby': 'document-fields' },
        h('h2', { id: 'document-fields' }, 'Document'),
        facts([
          ['Title', doc.title],
          ['Type', doc.type],
          ['Number', doc.number],
          ['Year', doc.year],
          ['Authority', doc.authority],
          ['Status', doc.status],
          ['Identifier', h('code', {}, doc.id)],
          ['Stored', when(doc.created_at)],
        ]),
      ),
    ),
  ];
}

export function createUnitView() {
  const heading = h('h1', { tabindex: -1 }, 'Unit');
  const status = h('div', { class: 'status', role: 'status', 'aria-live': 'polite' });
  const body = h('div', { class: 'unit' });
  const back = h('p', { class: 'back' }, h('a', { href: '#/ask' }, 'Ask another question'));
  const root = h('section', { class: 'view' }, heading, status, body, back);
  let latest = 0;

  return {
    root,
    heading,
    title: 'Unit',
    async show(id) {
      const ticket = ++latest;
      body.replaceChildren();
      status.textContent = 'Loading the unit…';
      let parts;
      let name = 'Unit';
      let title = 'Unit · lexgraph';
      try {
        const { document: doc, unit } = await api.unit(id);
        name = nameOf(unit);
        title = `${name} · ${doc.title} · lexgraph`;
        parts = render(doc, unit, await ancestors(unit));
      } catch (err) {
        parts = [errorMessage(err)];
      }
      if (ticket !== latest) return;
      heading.textContent = name;
      document.title = title;
      status.textContent = '';
      body.replaceChildren(...parts);
    },
  };
}
