// The developer console's version comparison: the part of tools/console.html's script between
// its "BEGIN version comparison" and "END version comparison" lines, evaluated alone (the page
// stays one self-contained file), against a table of cases.
//
// usage: node version.test.mjs (QUILLMERE_VERSION: the project's version, as CTest passes it)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const page = fs.readFileSync(path.join(here, '..', '..', 'tools', 'console.html'), 'utf8');
const block = /\n[ \t]*\/\/ BEGIN version comparison[^\n]*\n([\s\S]*?)\n[ \t]*\/\/ END version comparison\n/.exec(page);
if (!block) throw new Error("tools/console.html has no \"BEGIN version comparison\" … \"END version comparison\" part");
const { WANTED_APP, compareVersions, versionAdvice } =
  vm.runInNewContext(`"use strict";\n${block[1]}\n({ WANTED_APP, compareVersions, versionAdvice })`);

test('versions that are numbers and points compare part by part as numbers', () => {
  // [a, b, the order of a against b]; each is also checked the other way round.
  const cases = [
    ['1.0.0', '1.0.0', 0],
    ['1.10.0', '1.9.0', 1],
    ['1.0.10', '1.0.9', 1],
    ['2.0.0', '1.99.99', 1],
    ['1.2.3', '1.3.0', -1],
    ['1.0', '1.0.0', 0],
    ['1', '1.0.0', 0],
    ['1.0.0.0', '1', 0],
    ['1.0.1', '1.0', 1],
    ['1.0.0.1', '1.0.0', 1],
    ['0.9', '1', -1],
    ['01.002.0', '1.2.0', 0],
    ['1.00', '1.0.0', 0],
    ['0.0.0', '0', 0],
    // Beyond what a double holds exactly (2^53 + 1 against 2^53), and longer still.
    ['9007199254740993.0.0', '9007199254740992.0.0', 1],
    ['1.123456789012345678901234567890', '1.123456789012345678901234567891', -1],
  ];
  for (const [a, b, order] of cases) {
    assert.equal(compareVersions(a, b), order, `${a} against ${b}`);
    assert.equal(compareVersions(b, a), -order || 0, `${b} against ${a}`);
  }
});

test('anything else is unknown, on either side', () => {
  const unreadable = [
    '1.0.0-beta', '1.0.0-rc.1', '1.0.0+build.5', '1.0.0 (64-bit)', 'v1.0.0', '1..0', '.1', '1.', '',
    ' 1.0.0', '1.0.0 ', '1.0.0\n', '1,0,0', '1.0.x', '-1.0.0', '+1.0.0', '1e3', '0x10',
    '١.٠.٠', '１.0.0', '1.0.0\u0000',
    undefined, null, 1, 1.5, true, ['1', '0', '0'], { major: 1 }, new String('1.0.0'),
  ];
  for (const v of unreadable) {
    assert.equal(compareVersions(v, '1.0.0'), null, `${JSON.stringify(v)} against 1.0.0`);
    assert.equal(compareVersions('1.0.0', v), null, `1.0.0 against ${JSON.stringify(v)}`);
  }
});

test('the page offers the download for an older or an unknown version', () => {
  const cases = [
    ['1.0.0', '1.0.0', 'current'],
    ['1.0.1', '1.0.0', 'current'],
    ['1.10.0', '1.9.0', 'current'],
    ['1.9.0', '1.10.0', 'update'],
    ['0.9.9', '1.0.0', 'update'],
    ['1.0', '1.0.1', 'update'],
    [undefined, '1.0.0', 'unknown'],
    ['1.1.0-beta', '1.0.0', 'unknown'],
  ];
  for (const [app, wanted, advice] of cases) assert.equal(versionAdvice(app, wanted), advice, `${app} for ${wanted}`);
});

test('this build is a version the console can read and works with', () => {
  const built = process.env.QUILLMERE_VERSION;
  assert.match(built ?? '', /^[0-9]+\.[0-9]+\.[0-9]+$/, 'QUILLMERE_VERSION, as CTest passes it');
  assert.equal(versionAdvice(built, WANTED_APP), 'current', `the program ${built} against the console's ${WANTED_APP}`);
});
