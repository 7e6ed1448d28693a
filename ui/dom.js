// Nodes are built from elements and text only: passages are ingested by anyone, so no text the
// service returns is ever parsed as markup.

function append(parent, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else parent.append(child instanceof Node ? child : String(child));
  }
}

// h('a', {href: '#/x', class: 'c', onclick: f}, 'text', otherNode, [more])
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else if (name === 'style') throw new Error('style attributes break the page policy; use a class');
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

// The text with the [start, end) code-point ranges wrapped in <mark>.
export function highlighted(text, ranges) {
  const chars = Array.from(text);
  const parts = [];
  let pos = 0;
  const sorted = [...(ranges ?? [])].sort((a, b) => a[0] - b[0]);
  for (const [start, end] of sorted) {
    const from = Math.max(start, pos);
    const to = Math.min(end, chars.length);
    if (to <= from) continue;
    if (from > pos) parts.push(chars.slice(pos, from).join(''));
    parts.push(h('mark', {}, chars.slice(from, to).join('')));
    pos = to;
  }
  if (pos < chars.length) parts.push(chars.slice(pos).join(''));
  return parts;
}

// A definition list from [term, value] pairs; pairs without a value are left out.
export function facts(pairs, cls = 'fields') {
  const list = h('dl', { class: cls });
  for (const [term, value] of pairs) {
    if (value === null || value === undefined || value === '') continue;
    list.append(h('div', {}, h('dt', {}, term), h('dd', {}, value)));
  }
  return list;
}

export function unitLink(id, ...children) {
  return h('a', { href: `#/unit/${encodeURIComponent(id)}` }, ...children);
}

export function message(kind, title, text) {
  return h(
    'div',
    { class: `message ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('strong', {}, title),
    text ? h('p', {}, text) : null,
  );
}

export function errorMessage(err) {
  return message('error', err.title ?? 'Something went wrong', err.message);
}

export function number(value, digits = 3) {
  return typeof value === 'number' ? String(Number(value.toFixed(digits))) : String(value);
}
