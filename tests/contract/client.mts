// A client made from api/openapi.json alone (openapi-typescript's types, openapi-fetch's calls)
// against the real service: the health check, an ingest, the searches that find what it stored,
// the unit they cite, and a refusal. client_test.py compiles it with tsc --strict beside the
// generated schema.d.ts, so a document that no longer types these calls fails before any runs.
//
//   node client.mjs BASE_URL
import createClient from 'openapi-fetch';
import type { components, paths } from './schema.js';

const [baseUrl] = process.argv.slice(2);
if (!baseUrl) {
  console.error('usage: client.mjs BASE_URL');
  process.exit(2);
}
const client = createClient<paths>({ baseUrl });

class Failure extends Error {}
function check(condition: boolean, what: string): void {
  if (!condition) throw new Failure(what);
}
function same(actual: unknown, expected: unknown, what: string): void {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, `${what}: expected ${e}, saw ${a}`);
}

const document: components['schemas']['IngestRequest'] = {
  document: { title: 'Harbour Regulations', type: 'regulation', number: '7', year: 2021 },
  units: [
    { level: 'chapter', code: '1', text: 'This regulation applies to every port of the state.', order_index: 1 },
    {
      level: 'article',
      code: '1.1',
      parent_code: '1',
      text: 'The port operator must keep the quay lit at night.',
      order_index: 2,
    },
  ],
};
const question = 'Must the port operator keep the quay lit?';

const steps: [string, () => Promise<void>][] = [];
function step(name: string, body: () => Promise<void>): void {
  steps.push([name, body]);
}

let documentId = '';
let unitId = '';

step('the health check answers ok', async () => {
  const { data, response } = await client.GET('/healthz', { parseAs: 'text' });
  same(response.status, 200, 'status');
  same(data, 'ok', 'body');
});

step('an ingest stores the document and counts its units', async () => {
  const { data, error, response } = await client.POST('/api/v1/query/ingest', { body: document });
  check(data !== undefined, `status ${response.status}: ${JSON.stringify(error)}`);
  same(response.status, 201, 'status');
  same(data!.units_created, document.units!.length, 'units created');
  check(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(data!.document_id), 'a document id');
  documentId = data!.document_id;
});

step('a search finds the stored article, cited in its document', async () => {
  const { data, error, response } = await client.POST('/api/v1/search', {
    body: { text: question, limit: 1, document_ids: [documentId] },
  });
  check(data !== undefined, `status ${response.status}: ${JSON.stringify(error)}`);
  same(response.status, 200, 'status');
  same(data!.results.length, 1, 'results');
  const hit = data!.results[0];
  same([hit.document_id, hit.document_title, hit.code, hit.level], [documentId, 'Harbour Regulations', '1.1', 'article'], 'hit');
  same(
    hit.path.map((p) => p.code),
    ['1'],
    'the chapter above the article',
  );
  check(hit.highlights.length > 0, 'the question\'s words are highlighted');
  unitId = hit.unit_id;

  const slash = await client.POST('/api/v1/search/', { body: { text: question, limit: 1, document_ids: [documentId] } });
  same(slash.data, data, 'the same search with a trailing slash');
});

step('the cited unit is looked up by its id', async () => {
  const { data, error, response } = await client.GET('/api/v1/query/units/{id}', { params: { path: { id: unitId } } });
  check(data !== undefined, `status ${response.status}: ${JSON.stringify(error)}`);
  same([data!.unit.id, data!.unit.text, data!.document.id], [unitId, document.units![1].text, documentId], 'unit');
});

step('a blank search is refused with its message', async () => {
  const { data, error, response } = await client.POST('/api/v1/search', { body: { text: '  ' } });
  same(response.status, 400, 'status');
  same(data, undefined, 'data');
  same(error, 'text is required\n', 'message');
});

// Each step needs what the ones before it stored, so the first failure ends the run.
let passed = 0;
for (const [name, body] of steps) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (err) {
    console.log(`not ok - ${name}\n${err instanceof Failure ? err.message : (err as Error).stack}`);
    break;
  }
}
const failed = passed < steps.length ? 1 : 0;
console.log(`${passed} passed, ${failed} failed, ${steps.length - passed - failed} skipped`);
process.exitCode = failed;
