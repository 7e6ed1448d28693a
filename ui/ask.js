import { api } from './api.js';
import { timingChart } from './chart.js';
import { errorMessage, facts, h, highlighted, message, number, unitLink } from './dom.js';

const modes = {
  passages: { label: 'Cited passages', hint: 'ranked units with their citations' },
  facts: { label: 'Facts', hint: 'the ranked facts with the debug report' },
};

export function askHash(question, mode) {
  return `#/ask?${new URLSearchParams({ mode, q: question })}`;
}

function unitName(level, code) {
  return code ? `${level} ${code}` : level;
}

function factList(items) {
  return h(
    'ul',
    { class: 'facts' },
    items.map((f) =>
      h(
        'li',
        {},
        h('span', { class: 'subject' }, f.subject_name),
        ' ',
        h('span', { class: 'relation' }, f.relation_name),
        ' ',
        h('span', { class: 'object' }, f.object_name),
        h('span', { class: 'confidence', title: 'confidence' }, ` (${number(f.confidence, 2)})`),
      ),
    ),
  );
}

function passage(result, rank) {
  const crumbs = h(
    'ol',
    {},
    h('li', {}, result.document_title),
    (result.path ?? []).map((p) => h('li', {}, unitLink(p.unit_id, unitName(p.level, p.code)))),
    h('li', { 'aria-current': 'location' }, unitName(result.level, result.code)),
  );
  return h(
    'li',
    { class: 'result' },
    h(
      'article',
      { 'aria-labelledby': `result-${rank}` },
      h('nav', { class: 'crumbs', 'aria-label': `Place of result ${rank} in its document` }, crumbs),
      h('h3', { id: `result-${rank}` }, result.document_title),
      h('p', { class: 'citation' }, unitLink(result.unit_id, result.doc_ref)),
      h('blockquote', { class: 'snippet' }, highlighted(result.snippet, result.highlights)),
      result.facts?.length
        ? h(
            'section',
            { class: 'unit-facts', 'aria-label': 'Facts of this unit' },
            h('h4', {}, 'Facts'),
            factList(result.facts),
          )
        : h('p', { class: 'quiet' }, 'No facts stored for this unit.'),
      h('p', { class: 'score' }, `score ${number(result.score)}`),
    ),
  );
}

function passages(answer) {
  const results = answer.results ?? [];
  if (results.length === 0) return [message('info', 'No passage matches this question.')];
  return [
    h('h2', { class: 'count' }, results.length === 1 ? '1 passage' : `${results.length} passages`),
    h(
      'ol',
      { class: 'results' },
      results.map((r, i) => passage(r, i + 1)),
    ),
  ];
}

// Each cell carries its column's name, so that a narrow screen can show the rows as cards.
function table(caption, headers, rows, { hideCaption = false } = {}) {
  return h(
    'div',
    { class: 'table-wrap', role: 'region', 'aria-label': caption, tabindex: 0 },
    h(
      'table',
      {},
      h('caption', { class: hideCaption ? 'visually-hidden' : null }, caption),
      h(
        'thead',
        {},
        h(
          'tr',
          {},
          headers.map((t) => h('th', { scope: 'col' }, t)),
        ),
      ),
      h(
        'tbody',
        {},
        rows.map((cells) =>
          h(
            'tr',
            {},
            cells.map((c, i) => h('td', { 'data-label': headers[i] }, c)),
          ),
        ),
      ),
    ),
  );
}

function candidateTable(candidates) {
  if (!candidates) return h('p', { class: 'quiet' }, 'No candidates: no stored concept or relation matched a term.');
  return table(
    'Candidates',
    ['Name', 'Role', 'Match', 'Score'],
    candidates.map((c) => [c.name, c.type, c.match_type, number(c.score, 2)]),
    { hideCaption: true },
  );
}

function names(list) {
  return list.length ? list.map((c) => c.name).join(', ') : 'any';
}

function star(s, index) {
  const triples = s.matching_triples;
  return h(
    'li',
    { class: 'star' },
    h('h4', {}, `Star ${index + 1}`),
    facts([
      ['Subjects', names(s.subject_candidates)],
      ['Relations', names(s.relation_candidates)],
      ['Objects', names(s.object_candidates)],
    ]),
    triples
      ? table(
          `Matching triples of star ${index + 1} (${triples.length})`,
          ['Subject', 'Relation', 'Object', 'Citation', 'Confidence'],
          triples.map((t) => [
            t.subject_name,
            t.relation_name,
            t.object_name,
            unitLink(t.unit_id, t.doc_ref),
            number(t.confidence, 2),
          ]),
        )
      : h('p', { class: 'quiet' }, 'No matching triples.'),
  );
}

function debugReport(debug) {
  return h(
    'section',
    { class: 'debug', 'aria-labelledby': 'debug-title' },
    h('h2', { id: 'debug-title' }, 'Debug report'),
    h('p', { class: 'quiet' }, 'Question as received: ', h('q', {}, debug.query)),
    timingChart(debug.timings),
    h(
      'details',
      { open: true },
      h('summary', {}, `Candidates (${debug.candidates?.length ?? 0})`),
      candidateTable(debug.candidates),
    ),
    h(
      'details',
      { open: true },
      h('summary', {}, `Stars (${debug.stars?.length ?? 0})`),
      debug.stars ? h('ol', { class: 'stars' }, debug.stars.map(star)) : h('p', { class: 'quiet' }, 'No stars.'),
    ),
  );
}

function answers(result) {
  const list = result.answers;
  const parts = [];
  if (!list) {
    parts.push(message('info', 'No fact answers this question.'));
  } else {
    parts.push(h('h2', { class: 'count' }, list.length === 1 ? '1 answer' : `${list.length} answers`));
    parts.push(
      h(
        'ol',
        { class: 'results' },
        list.map((a) =>
          h(
            'li',
            { class: 'result' },
            h(
              'article',
              {},
              h('p', { class: 'citation' }, unitLink(a.unit_id, a.doc_ref)),
              h('blockquote', { class: 'snippet' }, a.snippet),
              a.context ? h('p', { class: 'context' }, 'Context: ', a.context) : null,
              h('p', { class: 'score' }, `score ${number(a.score)}`),
            ),
          ),
        ),
      ),
    );
  }
  if (result.debug) parts.push(debugReport(result.debug));
  return parts;
}

export function createAskView() {
  const input = h('input', {
    id: 'question',
    name: 'q',
    type: 'search',
    autocomplete: 'off',
    placeholder: 'e.g. Must the employer pay wages?',
  });
  const radios = Object.entries(modes).map(([value, m]) =>
    h(
      'label',
      { class: 'choice' },
      h('input', { type: 'radio', name: 'mode', value }),
      h('span', {}, m.label, h('small', {}, m.hint)),
    ),
  );
  const button = h('button', { type: 'submit' }, 'Ask');
  const status = h('div', { class: 'status', role: 'status', 'aria-live': 'polite' });
  const results = h('div', { class: 'answer', id: 'answer' });
  const form = h(
    'form',
    { class: 'ask', role: 'search', 'aria-label': 'Ask a question', novalidate: true },
    h('label', { for: 'question' }, 'Question'),
    h('div', { class: 'ask-row' }, input, button),
    h('fieldset', { class: 'modes' }, h('legend', {}, 'Answer with'), radios),
  );
  const heading = h('h1', { tabindex: -1 }, 'Ask a question');
  const root = h('section', { class: 'view' }, heading, form, status, results);

  const mode = () => form.elements.mode.value || 'passages';
  const setMode = (value) => {
    form.elements.mode.value = modes[value] ? value : 'passages';
  };
  const go = (hash) => {
    // The same hash fires no hashchange: asking the same question again still asks.
    if (location.hash === hash) run(new URLSearchParams(hash.slice(hash.indexOf('?') + 1)));
    else location.hash = hash;
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go(askHash(input.value, mode()));
  });
  form.addEventListener('change', (event) => {
    if (event.target.name === 'mode' && new URLSearchParams(location.hash.split('?')[1] ?? '').has('q')) {
      go(askHash(input.value, mode()));
    }
  });

  let latest = 0;
  async function run(params) {
    const question = params.get('q') ?? '';
    const chosen = modes[params.get('mode')] ? params.get('mode') : 'passages';
    const ticket = ++latest;
    results.replaceChildren();
    results.setAttribute('aria-busy', 'true');
    status.textContent = 'Asking…';
    let parts;
    try {
      parts = chosen === 'facts' ? answers(await api.query(question)) : passages(await api.search(question));
    } catch (err) {
      parts = [errorMessage(err)];
    }
    // A later question has been asked meanwhile: its answer is the one to show.
    if (ticket !== latest) return;
    results.removeAttribute('aria-busy');
    status.textContent = '';
    results.replaceChildren(...parts);
  }

  return {
    root,
    heading,
    title: 'Ask',
    show(params) {
      input.value = params.get('q') ?? '';
      setMode(params.get('mode'));
      if (params.has('q')) {
        run(params);
      } else {
        latest++;
        results.removeAttribute('aria-busy');
        status.textContent = '';
        results.replaceChildren(
          h(
            'p',
            { class: 'quiet' },
            'Ask in plain words. Passages come cited and placed in their documents; facts come with how they were found.',
          ),
        );
      }
    },
  };
}
