// Calls to the service. Every failure becomes an ApiError with a title and a message a person
// can read: the service answers errors as plain text, some statuses with no body at all.

const reasons = {
  400: 'Bad Request',
  404: 'Not Found',
  405: 'Method Not Allowed',
  408: 'Request Timeout',
  413: 'Content Too Large',
  429: 'Too Many Requests',
  431: 'Request Header Fields Too Large',
  500: 'Internal Server Error',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

// What to say when the answer has no body of its own.
const explanations = {
  405: 'The service does not accept this request method here.',
  413: 'The request is larger than the service accepts.',
  431: 'The request headers are larger than the service accepts.',
  502: 'A proxy in front of the service got no usable answer from it.',
  503: 'The service is not available right now; try again shortly.',
  504: 'A proxy in front of the service gave up waiting for it.',
};

export class ApiError extends Error {
  constructor(title, message, status = 0) {
    super(message);
    this.name = 'ApiError';
    this.title = title;
    this.status = status;
  }
}

// The readable part of an error body: plain text as is, JSON by its usual message keys.
function bodyMessage(response, text) {
  const trimmed = text.trim();
  if (!trimmed) return '';
  if ((response.headers.get('Content-Type') ?? '').includes('json')) {
    try {
      const parsed = JSON.parse(trimmed);
      if (typeof parsed === 'string') return parsed;
      for (const key of ['message', 'error', 'detail', 'title']) {
        if (parsed && typeof parsed[key] === 'string' && parsed[key]) return parsed[key];
      }
    } catch {
      // not JSON after all: show the text
    }
  }
  return trimmed;
}

async function request(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError('The service could not be reached', `${err.message}. Check that it is running.`);
  }
  let text;
  try {
    text = await response.text();
  } catch (err) {
    throw new ApiError('The answer was cut short', err.message, response.status);
  }
  if (!response.ok) {
    const reason = response.statusText || reasons[response.status] || 'Error';
    const detail = bodyMessage(response, text) || explanations[response.status] || 'The answer had no message.';
    throw new ApiError(`The service answered ${response.status} ${reason}`, detail, response.status);
  }
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(
      'The answer could not be read',
      'The service answered with something that is not JSON.',
      response.status,
    );
  }
}

export const api = {
  search: (text, options = {}) => request('POST', '/api/v1/search', { text, ...options }),
  query: (text) => request('POST', '/api/v1/query', { text, debug: true }),
  unit: (id) => request('GET', `/api/v1/query/units/${encodeURIComponent(id)}`),
  // The document as typed: the service is the judge of what it accepts.
  ingest: (json) => request('POST', '/api/v1/query/ingest', json),
};
