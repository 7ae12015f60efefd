// The client builds against the call table generated from the server's route descriptions: a table
// written after a route changed on the server (its path parameters, its name, its body) makes the
// client fail to compile. The client is compiled here against the committed table and against
// tables changed as typegen would write them after such a change.

import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const client = resolve(web, 'src/lib/api/client.ts');
const generated = resolve(web, 'src/lib/wire/generated.ts');
const table = readFileSync(generated, 'utf8');

const options: ts.CompilerOptions = {
  strict: true,
  noUncheckedIndexedAccess: true,
  noEmit: true,
  skipLibCheck: true,
  target: ts.ScriptTarget.ESNext,
  module: ts.ModuleKind.ESNext,
  moduleResolution: ts.ModuleResolutionKind.Bundler,
  lib: ['lib.esnext.d.ts', 'lib.dom.d.ts', 'lib.dom.iterable.d.ts'],
  baseUrl: web,
  paths: { '$lib/*': ['src/lib/*'] },
  types: ['vite/client']
};

/** The errors of compiling the client with `tableText` as its generated module, as "file: message". */
function clientErrors(tableText: string): string[] {
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile.bind(host);
  host.readFile = (file) => (resolve(file) === generated ? tableText : readFile(file));
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (file, version, onError) =>
    resolve(file) === generated
      ? ts.createSourceFile(file, tableText, version)
      : getSourceFile(file, version, onError);
  const program = ts.createProgram([client], options, host);
  return ts
    .getPreEmitDiagnostics(program)
    .filter((diagnostic) => diagnostic.category === ts.DiagnosticCategory.Error)
    .map((diagnostic) => {
      const where = diagnostic.file ? diagnostic.file.fileName.slice(web.length + 1) : '';
      return `${where}: ${ts.flattenDiagnosticMessageText(diagnostic.messageText, ' ')}`;
    });
}

/** The table with each `from` replaced by its `to` everywhere; each text must occur. */
function changed(...edits: [from: string, to: string][]): string {
  let text = table;
  for (const [from, to] of edits) {
    expect(text).toContain(from);
    text = text.split(from).join(to);
  }
  return text;
}

// Each case runs the TypeScript compiler over the client, seconds of work on a small machine.
describe('the generated call table', { timeout: 120_000 }, () => {
  it('builds the client as committed', () => {
    expect(clientErrors(table)).toEqual([]);
  });

  it.each([
    [
      'a renamed path parameter',
      () =>
        changed(
          ["'/channels/{channel_id}/pins'", "'/channels/{id}/pins'"],
          ["path: '/channels/{id}/pins';\n    signedIn: true;\n    params: { channel_id: string };",
           "path: '/channels/{id}/pins';\n    signedIn: true;\n    params: { id: string };"]
        )
    ],
    ['a renamed route', () => changed(["'messages.listPinned'", "'messages.pinned'"])],
    [
      'a changed body',
      () => changed(['body: SendMessageRequest;\n    answer: Message;', 'body: EditMessageRequest;\n    answer: Message;'])
    ]
  ])('fails to build the client after %s', (_name, write) => {
    const errors = clientErrors(write());
    expect(errors.length).toBeGreaterThan(0);
    expect(errors.every((error) => error.startsWith('src/lib/api/client.ts: '))).toBe(true);
  });
});
