import { h } from './dom.js';

// The stages in the order they run; the service writes its table in name order.
const stages = ['term_extraction', 'candidate_search', 'star_building', 'triple_matching', 'ranking', 'total'];

function label(stage) {
  return stage.replace(/_/g, ' ');
}

// A bar per stage, as long as its share of the slowest one. The widths are set through the
// style object, which the page's content policy allows where a style attribute would not be.
export function timingChart(timings = {}) {
  const known = stages.filter((s) => s in timings);
  const names = [...known, ...Object.keys(timings).filter((s) => !stages.includes(s))];
  const longest = Math.max(1, ...names.map((s) => Number(timings[s]) || 0));
  return h(
    'figure',
    { class: 'timings' },
    h('figcaption', {}, 'Stage timings (ms)'),
    h(
      'ul',
      { class: 'bars' },
      names.map((stage) => {
        const ms = Number(timings[stage]) || 0;
        const bar = h('span', { class: 'bar', 'aria-hidden': 'true' });
        bar.style.inlineSize = `${(100 * ms) / longest}%`;
        return h(
          'li',
          { class: stage === 'total' ? 'total' : null },
          h('span', { class: 'stage' }, label(stage)),
          h('span', { class: 'track' }, bar),
          h('span', { class: 'ms' }, `${ms} ms`),
        );
      }),
    ),
  );
}
