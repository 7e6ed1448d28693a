// Validates an OpenAPI document with @readme/openapi-parser: against the OpenAPI schema, then
// the rules no schema states (operation ids unique once references are resolved, path
// parameters declared, and so on). Prints what the validator says.
//
//   node validate.mjs NPM_DIR DOCUMENT
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, document] = process.argv.slice(2);
if (!document) {
  console.error('usage: validate.mjs NPM_DIR DOCUMENT');
  process.exit(2);
}
const OpenAPIParser = createRequire(path.resolve(npmDir, 'package.json'))('@readme/openapi-parser');
try {
  await OpenAPIParser.validate(document);
  console.log(`${document}: valid (@readme/openapi-parser)`);
} catch (err) {
  console.error(`${document}: ${err.message}`);
  process.exitCode = 1;
}
