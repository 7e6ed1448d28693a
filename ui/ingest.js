import { api } from './api.js';
import { errorMessage, facts, h } from './dom.js';

const example = {
  document: { title: 'Labour Code', type: 'law', number: '10', year: 2019 },
  units: [
    { level: 'chapter', code: '1', text: 'This law applies to all employers.', order_index: 1 },
    {
      level: 'article',
      code: '1.1',
      parent_code: '1',
      order_index: 2,
      text: 'The employer must pay wages on time. Smoking is prohibited in the workplace.',
    },
  ],
};

function counters(answer) {
  return h(
    'section',
    { class: 'message success', role: 'status', 'aria-labelledby': 'ingest-done' },
    h('h2', { id: 'ingest-done' }, 'Ingested'),
    h('p', { class: 'summary' }, answer.processing_summary),
    facts(
      [
        ['Units created', answer.units_created],
        ['Triples created', answer.triples_created],
        ['Concepts created', answer.concepts_created],
        ['Relations created', answer.relations_created],
        ['Document', h('code', {}, answer.document_id)],
      ],
      'fields counters',
    ),
    h('p', {}, h('a', { href: '#/ask' }, 'Ask about it')),
  );
}

export function createIngestView() {
  const text = h('textarea', {
    id: 'document-json',
    name: 'document',
    rows: 14,
    spellcheck: 'false',
    autocomplete: 'off',
    'aria-describedby': 'document-help',
  });
  const file = h('input', { id: 'document-file', type: 'file', accept: '.json,application/json' });
  const exampleButton = h('button', { type: 'button', class: 'secondary' }, 'Fill in an example');
  const submit = h('button', { type: 'submit' }, 'Ingest');
  const result = h('div', { class: 'result-area', 'aria-live': 'polite' });
  const form = h(
    'form',
    { class: 'ingest', 'aria-label': 'Ingest a document' },
    h('label', { for: 'document-json' }, 'Document JSON'),
    h(
      'p',
      { id: 'document-help', class: 'quiet' },
      'A document with its units: "document" (title, type, number, year, authority) and "units" (level, code, text, parent_code, order_index). Without "triples" the facts are extracted from the text.',
    ),
    text,
    h('div', { class: 'file-row' }, h('label', { for: 'document-file' }, 'Or load a file'), file, exampleButton),
    h('div', { class: 'actions' }, submit),
  );
  const heading = h('h1', { tabindex: -1 }, 'Ingest a document');
  const root = h('section', { class: 'view' }, heading, form, result);

  exampleButton.addEventListener('click', () => {
    text.value = JSON.stringify(example, null, 2);
    text.focus();
  });
  file.addEventListener('change', async () => {
    const chosen = file.files?.[0];
    if (!chosen) return;
    try {
      text.value = await chosen.text();
      result.replaceChildren();
    } catch (err) {
      result.replaceChildren(errorMessage({ title: `${chosen.name} could not be read`, message: err.message }));
    }
  });
  // A second press while one ingest runs would store the document twice. The button stays
  // enabled, so that it keeps the keyboard focus.
  let busy = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy) return;
    busy = true;
    submit.setAttribute('aria-disabled', 'true');
    form.setAttribute('aria-busy', 'true');
    result.replaceChildren(h('p', { class: 'quiet' }, 'Ingesting…'));
    let parts;
    try {
      parts = counters(await api.ingest(text.value));
    } catch (err) {
      parts = errorMessage(err);
    }
    busy = false;
    submit.removeAttribute('aria-disabled');
    form.removeAttribute('aria-busy');
    result.replaceChildren(parts);
  });

  return { root, heading, title: 'Ingest', show() {} };
}
