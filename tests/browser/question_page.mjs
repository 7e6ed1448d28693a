// The question page in a real Chromium against the real service: ingest through the page, ask
// for passages and for facts, follow a citation, see the API's errors, on a phone-sized and a
// wide screen, then open the API reference it links to. Any console error, page error, policy
// violation, failed request or request to another host fails the run.
//
//   node question_page.mjs BASE_URL NPM_DIR SCREENSHOT_DIR DOCUMENT_JSON CHROMIUM
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [baseUrl, npmDir, shotDir, documentPath, chromiumPath] = process.argv.slice(2);
if (!chromiumPath) {
  console.error('usage: question_page.mjs BASE_URL NPM_DIR SCREENSHOT_DIR DOCUMENT_JSON CHROMIUM');
  process.exit(2);
}
const { chromium } = createRequire(path.join(npmDir, 'package.json'))('playwright-core');

const apiDocument = JSON.parse(readFileSync(new URL('../../api/openapi.json', import.meta.url), 'utf8'));
const fixtureText = readFileSync(documentPath, 'utf8');
const fixture = JSON.parse(fixtureText);
const unitByCode = new Map(fixture.units.map((u) => [u.code, u]));
const question = 'Must the port operator keep the quay lit?';
const timeout = 20000;

class Failure extends Error {}
function check(condition, what) {
  if (!condition) throw new Failure(what);
}
function same(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, `${what}: expected ${e}, saw ${a}`);
}

// A loaded machine may start Chromium slowly.
const browser = await chromium.launch({ executablePath: chromiumPath, timeout: 60000 });
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
page.setDefaultTimeout(timeout);

// The browser logs every 4xx answer as a console error: only those a step provoked on
// purpose, once each, are let through.
const problems = [];
const provoked = [];
page.on('console', (msg) => {
  if (msg.type() !== 'error' && msg.type() !== 'warning') return;
  const failed = /^Failed to load resource: the server responded with a status of (\d+)/.exec(msg.text());
  if (failed && msg.location().url) {
    const at = new URL(msg.location().url).pathname;
    const i = provoked.findIndex((p) => p.path === at && p.status === Number(failed[1]));
    if (i >= 0) {
      provoked.splice(i, 1);
      return;
    }
  }
  problems.push(`console ${msg.type()}: ${msg.text()} (${msg.location().url})`);
});
page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
page.on('request', (req) => {
  if (!req.url().startsWith(`${baseUrl}/`) && !/^(data|blob):/.test(req.url())) {
    problems.push(`request to elsewhere: ${req.url()}`);
  }
});
// Chromium logs most violations of a page's Content-Security-Policy; this names every one.
await page.addInitScript(() => {
  document.addEventListener('securitypolicyviolation', (e) =>
    console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI} ${e.sample}`),
  );
});

let stepName = '';
async function step(name, body) {
  stepName = name;
  await body();
  // Console messages come asynchronously; let those of the step arrive.
  await page.waitForTimeout(50);
  check(problems.length === 0, problems.join('\n'));
  console.log(`ok - ${name}`);
}

// Runs the action and returns the API answer it caused, as the browser saw it.
async function answerTo(method, apiPath, action, expectStatus) {
  if (expectStatus >= 400) provoked.push({ path: apiPath, status: expectStatus });
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === apiPath),
    action(),
  ]);
  const text = await response.text();
  same(response.status(), expectStatus, `status of ${method} ${apiPath}`);
  return { text, json: expectStatus < 400 ? JSON.parse(text) : null };
}

async function texts(locator) {
  return (await locator.allTextContents()).map((t) => t.trim());
}

async function shot(name) {
  await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

// The error an API answer gave must show as an alert with its status and its text.
async function seesApiError(status, bodyText) {
  const alert = page.locator('main [role="alert"]');
  await alert.waitFor();
  const shown = (await alert.textContent()) ?? '';
  check(shown.includes(String(status)), `the alert names status ${status}: "${shown}"`);
  check(
    bodyText.trim() !== '' && shown.includes(bodyText.trim()),
    `the alert shows the API's "${bodyText.trim()}": "${shown}"`,
  );
}

async function noSideways(label) {
  const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(scroll <= width, `${label}: the page is ${scroll}px wide in a ${width}px window`);
}

const askLink = page.locator('.site-nav a', { hasText: 'Ask' });
const ingestLink = page.locator('.site-nav a', { hasText: 'Ingest' });
const heading = page.locator('main h1');
let searchAnswer;
let passagesHash;
let factsHash;
let unitHash;

try {
  await step('the page loads from the service with its views in the hash', async () => {
    const response = await page.goto(`${baseUrl}/ui/`);
    same(response.status(), 200, 'status of /ui/');
    await heading.filter({ hasText: 'Ask a question' }).waitFor();
    check(await page.getByLabel('Question', { exact: true }).isVisible(), 'the question field has a visible label');
  });

  await step('the ingest view opens from the keyboard', async () => {
    await ingestLink.focus();
    await page.keyboard.press('Enter');
    await page.waitForURL(/#\/ingest$/);
    await heading.filter({ hasText: 'Ingest a document' }).waitFor();
    same(await ingestLink.getAttribute('aria-current'), 'page', 'the nav marks the current view');
    check(await heading.evaluate((el) => el === document.activeElement), 'the new view takes the focus to its heading');
  });

  await step('a pasted document the API refuses shows its error message', async () => {
    const cases = [
      ['malformed JSON', '{"document": {"title": "Broken", '],
      ['no units', JSON.stringify({ document: { title: 'Empty', type: 'law' }, units: [] })],
      ['no type', JSON.stringify({ document: { title: 'Untyped' }, units: [{ level: 'article', text: 'x' }] })],
    ];
    for (const [name, body] of cases) {
      await page.getByLabel('Document JSON', { exact: true }).fill(body);
      const { text } = await answerTo(
        'POST',
        '/api/v1/query/ingest',
        () => page.getByRole('button', { name: 'Ingest', exact: true }).click(),
        400,
      );
      await seesApiError(400, text).catch((err) => {
        throw new Failure(`${name}: ${err.message}`);
      });
    }
  });

  await step('an uploaded document is ingested and its counters and summary shown', async () => {
    await page.setInputFiles('#document-file', documentPath);
    await page.waitForFunction((expected) => document.getElementById('document-json').value === expected, fixtureText);
    const { json } = await answerTo(
      'POST',
      '/api/v1/query/ingest',
      () => page.getByRole('button', { name: 'Ingest', exact: true }).click(),
      201,
    );
    same(json.units_created, fixture.units.length, 'units the service stored');
    const done = page.locator('main .message.success');
    await done.waitFor();
    same(await done.locator('.summary').textContent(), json.processing_summary, 'summary shown');
    const counters = Object.fromEntries(
      await done
        .locator('dl > div')
        .evaluateAll((rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent])),
    );
    same(
      counters,
      {
        'Units created': String(json.units_created),
        'Triples created': String(json.triples_created),
        'Concepts created': String(json.concepts_created),
        'Relations created': String(json.relations_created),
        Document: json.document_id,
      },
      'counters shown',
    );
    await shot('wide-ingest');
  });

  await step('a question typed and sent by keyboard shows cited passages', async () => {
    await askLink.click();
    await heading.filter({ hasText: 'Ask a question' }).waitFor();
    await page.getByLabel('Question', { exact: true }).fill(question);
    ({ json: searchAnswer } = await answerTo('POST', '/api/v1/search', () => page.keyboard.press('Enter'), 200));
    passagesHash = new URL(page.url()).hash;
    const results = searchAnswer.results;
    check(results.length > 0, 'the fixture answers the question with passages');
    const cards = page.locator('main .results > li');
    await cards.first().waitFor();
    same(await cards.count(), results.length, 'passages shown');
    for (const [i, r] of results.entries()) {
      const card = cards.nth(i);
      same(await card.locator('h3').textContent(), r.document_title, `title of passage ${i + 1}`);
      const citation = card.locator('.citation a');
      same(await citation.textContent(), r.doc_ref, `citation of passage ${i + 1}`);
      same(await citation.getAttribute('href'), `#/unit/${r.unit_id}`, `citation link of passage ${i + 1}`);
      const crumbs = [r.document_title, ...r.path.map((p) => `${p.level} ${p.code}`), `${r.level} ${r.code}`];
      same(await texts(card.locator('.crumbs li')), crumbs, `breadcrumbs of passage ${i + 1}`);
      same(await card.locator('.snippet').textContent(), r.snippet, `snippet of passage ${i + 1}`);
      // Highlights count code points, not UTF-16 units.
      const chars = Array.from(r.snippet);
      const marked = r.highlights.map(([s, e]) => chars.slice(s, e).join(''));
      same(await texts(card.locator('.snippet mark')), marked, `highlighted words of passage ${i + 1}`);
      same(await card.locator('.facts li').count(), r.facts.length, `facts of passage ${i + 1}`);
    }
    const top = results[0];
    check(top.highlights.length > 0 && top.facts.length > 0, 'the fixture gives the top passage highlights and facts');
    const firstFact = top.facts[0];
    same(
      await texts(cards.first().locator('.facts li').first().locator('.subject, .relation, .object')),
      [firstFact.subject_name, firstFact.relation_name, firstFact.object_name],
      'first fact of the top passage',
    );
    await shot('wide-ask-passages');
  });

  await step('switching to facts asks again and shows the answers with the debug report', async () => {
    const { json } = await answerTo(
      'POST',
      '/api/v1/query',
      () => page.getByRole('radio', { name: /^Facts/ }).check(),
      200,
    );
    factsHash = new URL(page.url()).hash;
    check(json.answers && json.answers.length > 0, 'the fixture answers the question with facts');
    await page.locator('main .debug').waitFor();
    same(
      await texts(page.locator('main .results .citation a')),
      json.answers.map((a) => a.doc_ref),
      'answers shown',
    );
    const bars = await page
      .locator('.timings .bars li')
      .evaluateAll((rows) =>
        rows.map((r) => [r.querySelector('.stage').textContent, r.querySelector('.ms').textContent]),
      );
    const order = ['term_extraction', 'candidate_search', 'star_building', 'triple_matching', 'ranking', 'total'];
    same(
      bars,
      order.map((s) => [s.replace(/_/g, ' '), `${json.debug.timings[s]} ms`]),
      'stage timings in the order the stages run',
    );
    same(
      await page.locator('.debug details').first().locator('tbody tr').count(),
      json.debug.candidates?.length ?? 0,
      'candidates shown',
    );
    const stars = page.locator('.debug .stars > li');
    same(await stars.count(), json.debug.stars?.length ?? 0, 'stars shown');
    for (const [i, s] of (json.debug.stars ?? []).entries()) {
      same(await stars.nth(i).locator('tbody tr').count(), s.matching_triples?.length ?? 0, `triples of star ${i + 1}`);
    }
    await shot('wide-ask-facts');
  });

  await step('back returns to the passages of the same question', async () => {
    await answerTo('POST', '/api/v1/search', () => page.goBack(), 200);
    same(new URL(page.url()).hash, passagesHash, 'address after back');
    same(await page.getByLabel('Question', { exact: true }).inputValue(), question, 'question after back');
    check(await page.getByRole('radio', { name: /^Cited passages/ }).isChecked(), 'passages mode after back');
    await page.locator('main .results > li').first().waitFor();
  });

  await step('a citation opens its unit with its text and document', async () => {
    const top = searchAnswer.results[0];
    const { json } = await answerTo(
      'GET',
      `/api/v1/query/units/${top.unit_id}`,
      () => page.locator('main .results .citation a').first().click(),
      200,
    );
    unitHash = new URL(page.url()).hash;
    same(unitHash, `#/unit/${top.unit_id}`, 'address of the unit view');
    const source = unitByCode.get(top.code);
    check(source, `the top passage's code ${top.code} is in the fixture`);
    await page.locator('#unit-text').waitFor();
    same(await page.locator('#unit-text').textContent(), source.text, 'unit text shown');
    same(await heading.textContent(), `${source.level} ${source.code}`, 'unit heading');
    const chain = [];
    for (let u = source; u; u = unitByCode.get(u.parent_code)) chain.unshift(`${u.level} ${u.code}`);
    same(await texts(page.locator('main .crumbs li')), [fixture.document.title, ...chain], 'unit breadcrumbs');
    const fields = await page
      .locator('main dl > div')
      .evaluateAll((rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    for (const [key, value] of Object.entries({ Title: fixture.document.title, Type: fixture.document.type })) {
      check(
        fields.some(([k, v]) => k === key && v === value),
        `document ${key} "${value}" shown`,
      );
    }
    same(json.unit.text, source.text, 'the service stored the text');
    await shot('wide-unit');
  });

  await step('ingested markup shows as text, never as elements', async () => {
    const marked = fixture.units.find((u) => u.text.includes('<b>'));
    const { json } = await answerTo(
      'POST',
      '/api/v1/search',
      async () => {
        await askLink.click();
        await page.getByLabel('Question', { exact: true }).fill('fishing from the quay at all times');
        await page.getByRole('button', { name: 'Ask', exact: true }).click();
      },
      200,
    );
    const hit = json.results.find((r) => r.code === marked.code);
    check(hit, 'the search finds the unit with markup in its text');
    await page.locator('main .results > li').first().waitFor();
    await answerTo(
      'GET',
      `/api/v1/query/units/${hit.unit_id}`,
      () => page.locator(`a[href="#/unit/${hit.unit_id}"]`).first().click(),
      200,
    );
    await page.locator('#unit-text').waitFor();
    same(await page.locator('#unit-text').textContent(), marked.text, 'text with markup shown as typed');
    same(await page.locator('main b').count(), 0, 'elements made from the text');
  });

  await step('unit lookups the API refuses show its error message', async () => {
    const cases = [
      ['not-a-uuid', 400],
      ['6f1c2b7e-0000-4000-8000-00000000beef', 404],
    ];
    for (const [id, status] of cases) {
      const { text } = await answerTo(
        'GET',
        `/api/v1/query/units/${id}`,
        () => page.goto(`${baseUrl}/ui/#/unit/${id}`),
        status,
      );
      await seesApiError(status, text);
    }
    await shot('wide-unit-not-found');
  });

  await step('a blank question shows the API error in either mode', async () => {
    const cases = [
      ['passages', '   ', '/api/v1/search'],
      ['facts', '', '/api/v1/query'],
    ];
    for (const [mode, blank, apiPath] of cases) {
      await page.goto(`${baseUrl}/ui/#/ask?mode=${mode}`);
      await page.getByLabel('Question', { exact: true }).fill(blank);
      const { text } = await answerTo(
        'POST',
        apiPath,
        () => page.getByRole('button', { name: 'Ask', exact: true }).click(),
        400,
      );
      await seesApiError(400, text);
    }
    await shot('wide-blank-question');
  });

  await step('the focused control shows a visible outline', async () => {
    await page.goto(`${baseUrl}/ui/#/ask`);
    await page.getByLabel('Question', { exact: true }).focus();
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { text: el.textContent, outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    same(focused.text, 'Ask', 'Tab from the question reaches the Ask button');
    check(focused.outline !== 'none' && focused.width >= 2, `the focus outline shows: ${JSON.stringify(focused)}`);
  });

  for (const scheme of ['light', 'dark']) {
    await step(`text keeps a readable contrast on its background in the ${scheme} scheme`, async () => {
      await page.emulateMedia({ colorScheme: scheme });
      await page.goto(`${baseUrl}/ui/${passagesHash}`);
      await page.locator('main .results mark').first().waitFor();
      const selectors = [
        'main h1',
        'main .quiet, main .score',
        'main .citation a',
        'main mark',
        'main button',
        '.site-nav a',
        '.site-footer p',
      ];
      const ratios = await page.evaluate((list) => {
        const rgba = (c) => {
          const v = (c.match(/[\d.]+/g) ?? []).map(Number);
          return v.length === 3 ? [...v, 1] : v;
        };
        const lum = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        // The element's own and its ancestors' backgrounds laid over each other down to an opaque one.
        const background = (el) => {
          const layers = [];
          for (let e = el; e; e = e.parentElement) {
            const c = rgba(getComputedStyle(e).backgroundColor);
            if (c[3] > 0) layers.push(c);
            if (c[3] >= 1) break;
          }
          let out = [255, 255, 255];
          for (const [r, g, b, a] of layers.reverse()) out = [r, g, b].map((v, i) => v * a + out[i] * (1 - a));
          return out;
        };
        return list.map((sel) => {
          const el = document.querySelector(sel);
          if (!el) return [sel, 0];
          const [a, b] = [lum(rgba(getComputedStyle(el).color)), lum(background(el))];
          return [sel, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
        });
      }, selectors);
      for (const [sel, ratio] of ratios) check(ratio >= 4.5, `contrast of ${sel} is ${ratio.toFixed(2)}, under 4.5`);
    });
  }
  await page.emulateMedia({ colorScheme: 'light' });

  for (const [size, viewport] of [
    ['narrow', { width: 360, height: 780 }],
    ['wide', { width: 1280, height: 900 }],
  ]) {
    await step(`every view fits a ${size} screen without sideways scrolling`, async () => {
      await page.setViewportSize(viewport);
      const views = [
        ['ask-passages', passagesHash, 'main .results > li'],
        ['ask-facts', factsHash, 'main .debug'],
        ['unit', unitHash, '#unit-text'],
        ['ingest', '#/ingest', '#document-json'],
      ];
      for (const [name, hash, ready] of views) {
        await page.goto(`${baseUrl}/ui/${hash}`);
        await page.locator(ready).first().waitFor();
        await noSideways(`${size} ${name}`);
        if (size === 'narrow') await shot(`narrow-${name}`);
      }
    });
  }
  await step('the page links to the API reference, which shows every operation and runs its script', async () => {
    await page.goto(`${baseUrl}/ui/#/ask`);
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/docs'),
      page.locator('.site-footer').getByRole('link', { name: 'API reference' }).click(),
    ]);
    same(response.status(), 200, 'status of /docs');
    await page.waitForLoadState('load');
    const operations = Object.values(apiDocument.paths).flatMap((item) =>
      Object.values(item).filter((op) => op && op.operationId),
    );
    check(operations.length > 0, 'the document has operations');
    for (const op of operations) {
      const heading = page.locator(`[data-section-id="operation/${op.operationId}"] h2`).first();
      same((await heading.textContent())?.trim(), op.summary, `heading of ${op.operationId}`);
    }
    // The menu opens a tag and goes to an operation only once the script has taken the page over.
    const tag = apiDocument.paths['/api/v1/search'].post.tags[0];
    await page.locator(`[data-item-id="tag/${tag}"]`).click();
    await page.locator(`[data-item-id="tag/${tag}/operation/search"]`).click();
    await page.waitForURL(new RegExp(`#tag/${tag}/operation/search$`));
    await shot('wide-docs');
  });

  await step('no console message came late', async () => {
    await page.waitForTimeout(250);
  });
} catch (err) {
  console.error(`not ok - ${stepName}\n${err instanceof Failure ? err.message : err.stack}`);
  await shot('failure').catch(() => {});
  process.exitCode = 1;
} finally {
  await browser.close();
}
