// Builds the two pages into dist/: index.html and overlay.html, their scripts (a shared chunk
// holds the component library, the bridge and the crash hooks) and their style sheets, all with
// content-hashed names under dist/assets.
import * as esbuild from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, 'dist');
const pages = [
  { entry: 'main', source: 'src/settings/main.jsx', html: 'index.html' },
  { entry: 'overlay', source: 'src/overlay/main.jsx', html: 'overlay.html' },
];

function publicPath(outputPath) {
  return '/' + path.relative(dist, path.join(root, outputPath)).split(path.sep).join('/');
}

// The tags that load one page: its script as a module, the shared chunks it imports as
// preloads, and its style sheet.
function assetTags(metafile, entrySource) {
  const [outputPath, output] = Object.entries(metafile.outputs).find(([, out]) => out.entryPoint === entrySource);
  const tags = [`<script type="module" src="${publicPath(outputPath)}"></script>`];
  for (const imported of output.imports) {
    if (imported.kind === 'import-statement' && !imported.external) {
      tags.push(`<link rel="modulepreload" href="${publicPath(imported.path)}" />`);
    }
  }
  if (output.cssBundle) tags.push(`<link rel="stylesheet" href="${publicPath(output.cssBundle)}" />`);
  return tags.join('\n    ');
}

export async function build() {
  await rm(dist, { recursive: true, force: true });
  await mkdir(dist, { recursive: true });
  const result = await esbuild.build({
    absWorkingDir: root,
    entryPoints: Object.fromEntries(pages.map((page) => [page.entry, page.source])),
    outdir: 'dist/assets',
    entryNames: '[name]-[hash]',
    chunkNames: 'shared-[hash]',
    assetNames: '[name]-[hash]',
    bundle: true,
    splitting: true,
    format: 'esm',
    minify: true,
    target: ['es2020', 'safari15'],
    jsx: 'automatic',
    jsxImportSource: 'preact',
    metafile: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
  for (const page of pages) {
    const template = await readFile(path.join(root, 'src', page.html), 'utf8');
    const html = template.replace('<!--assets-->', assetTags(result.metafile, page.source));
    await writeFile(path.join(dist, page.html), html);
  }
  return result.metafile;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await build();
}
