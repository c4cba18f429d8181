// The page's modules import one another without a circle, the basic modules import nothing of the
// areas, and the first paint loads nothing of the settings dialog. Read from the files themselves:
// no browser needed.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiRoot = fileURLToPath(new URL('../../ui/', import.meta.url));

// What a module names as its dependencies: `import … from`, a bare `import '…'` and `export … from`,
// and, marked lazy, `import('…')` with a fixed name (a lazy import that closes a circle still ties
// the two modules together). A statement starts a line; comments do not count.
function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const statement = /^[ \t]*(?:import|export)\b(?:[^;'"`]*?\bfrom)?\s*(['"])([^'"]+)\1/gm;
  const dynamic = /\bimport\(\s*(['"])([^'"]+)\1\s*\)/g;
  return [
    ...[...code.matchAll(statement)].map((match) => ({ name: match[2], lazy: false })),
    ...[...code.matchAll(dynamic)].map((match) => ({ name: match[2], lazy: true })),
  ];
}

// One circle through the graph as the list of its modules (the first repeated at the end), or null.
function findCycle(graph) {
  const done = new Set();
  const path = [];
  const visit = (node) => {
    const at = path.indexOf(node);
    if (at >= 0) return [...path.slice(at), node];
    if (done.has(node)) return null;
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(node);
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

test('imports are read from every form of import and from nothing else', () => {
  const cases = [
    ["import { a } from './a.js';", ['./a.js']],
    ["import {\n  a,\n  b,\n} from \"./modules/b.js\";", ['./modules/b.js']],
    ["import * as c from './c.js';\nimport d, { e } from './d.js';", ['./c.js', './d.js']],
    ["import './side.js';", ['./side.js']],
    ["export { f } from './f.js';\nexport * from './g.js';", ['./f.js', './g.js']],
    ["export const x = 1;\nexport function y() { return import('./lazy.js'); }", ['lazy ./lazy.js']],
    ["// import { no } from './comment.js';\n/* import { no } from './block.js'; */", []],
    ["const text = 'import { no } from \\'./string.js\\'';\nconst url = /^https?:\\/\\//i;", []],
    ["(() => { 'use strict'; window.x = 1; })();", []],
  ];
  const shown = (source) => importsOf(source).map(({ name, lazy }) => (lazy ? `lazy ${name}` : name));
  for (const [source, expected] of cases) assert.deepEqual(shown(source), expected, source);
});

test('a circle is found and named, however long; a graph without one gives null', () => {
  const graph = (edges) => new Map(Object.entries(edges));
  const cases = [
    [{ a: ['b'], b: [] }, null],
    [{ a: ['b', 'c'], b: ['c'], c: [] }, null],
    [{ a: ['a'] }, ['a', 'a']],
    [{ a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
    [{ main: ['a'], a: ['b'], b: ['c'], c: ['d'], d: ['e'], e: ['f'], f: ['g'], g: ['a'] }, ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'a']],
    [{ x: ['y'], y: [], a: ['y', 'b'], b: ['a'] }, ['a', 'b', 'a']],
  ];
  for (const [edges, expected] of cases) assert.deepEqual(findCycle(graph(edges)), expected, JSON.stringify(edges));
});

// The page's own modules by their path below ui/, each with what it imports.
function pageImports() {
  const modules = readdirSync(join(uiRoot, 'modules')).filter((name) => name.endsWith('.js')).map((name) => `modules/${name}`);
  const page = new Map();
  for (const file of ['main.js', 'bridge.js', ...modules]) {
    page.set(file, importsOf(readFileSync(join(uiRoot, file), 'utf8')).map(({ name, lazy }) => {
      assert.ok(name.startsWith('./') || name.startsWith('../'), `${file} imports ${name}, which is not a file of the page`);
      const target = resolve(dirname(join(uiRoot, file)), name);
      assert.ok(existsSync(target), `${file} imports ${name}, which does not exist`);
      return { target: relative(uiRoot, target).split('\\').join('/'), lazy };
    }));
  }
  return page;
}

const graphOf = (page, keep = () => true) =>
  new Map([...page].map(([file, imports]) => [file, imports.filter(keep).map(({ target }) => target)]));

test('the page\'s modules import one another without a circle', () => {
  const graph = graphOf(pageImports());
  assert.ok(graph.get('main.js').includes('modules/startup.js'), 'the imports were read');
  const cycle = findCycle(graph);
  assert.equal(cycle, null, cycle ? `import circle: ${cycle.join(' → ')}` : '');
});

const basics = ['texts', 'keys', 'state', 'derive', 'command', 'dom'].map((name) => `modules/${name}.js`);

test('the basic modules import only one another', () => {
  const graph = graphOf(pageImports());
  for (const basic of basics) {
    assert.ok(graph.has(basic), `${basic} exists`);
    assert.deepEqual(graph.get(basic).filter((target) => !basics.includes(target)), [], `what ${basic} imports of the areas`);
  }
});

// The dialog's modules come with its first opening, never with the window.
const dialogModules = ['settings', 'settings-player', 'dialog', 'keys'].map((name) => `modules/${name}.js`);

test('the first paint loads nothing of the settings dialog', () => {
  const eager = graphOf(pageImports(), ({ lazy }) => !lazy);
  const loaded = new Set();
  const load = (file) => {
    if (loaded.has(file)) return;
    loaded.add(file);
    for (const target of eager.get(file)) load(target);
  };
  load('main.js');
  assert.ok(loaded.has('modules/startup.js'), 'the first paint was followed');
  assert.deepEqual(dialogModules.filter((file) => loaded.has(file)), []);
});
