import { describe, expect, it } from 'vitest';

import { assignFusionInputs, fusionInputs, normaliseFusion, removeFusionInput, type FusionRole, type FusionSettings } from './fusionSlots';

const slots = (s: FusionSettings) => [s.baseNodeId ?? null, s.styleNodeId ?? null];

describe('normaliseFusion', () => {
  it.each([
    ['keeps base and style that are inputs', { baseNodeId: 'b', styleNodeId: 'a' }, ['a', 'b'], ['b', 'a']],
    ['a base that is no input takes the first input', { baseNodeId: 'gone', styleNodeId: 'b' }, ['a', 'b'], ['a', 'b']],
    ['a missing style takes the first input other than the base', { baseNodeId: 'b' }, ['a', 'b', 'c'], ['b', 'a']],
    ['a style equal to the base becomes none', { baseNodeId: 'a', styleNodeId: 'a' }, ['a'], ['a', null]],
    ['duplicates and empty ids are dropped', {}, ['', 'a', 'a'], ['a', null]],
    ['no inputs: nothing is set', { baseNodeId: 'x' }, [], [null, null]],
  ])('%s', (_what, settings, inputs, expected) => {
    expect(slots(normaliseFusion(settings, inputs))).toEqual(expected);
  });

  it('keeps any ids without a list, clamps the weights and is enabled', () => {
    expect(normaliseFusion({ baseNodeId: 'x', styleNodeId: 'y', baseWeight: 120.4, styleWeight: -3 })).toEqual({
      enabled: true,
      baseNodeId: 'x',
      styleNodeId: 'y',
      baseWeight: 100,
      styleWeight: 0,
    });
    expect(normaliseFusion(null, [])).toMatchObject({ baseWeight: 80, styleWeight: 45 });
  });

  it('gives the fusion inputs in slot order', () => {
    expect(fusionInputs({ baseNodeId: 'b' }, ['a', 'b'])).toEqual(['b', 'a']);
  });
});

describe('assignFusionInputs', () => {
  it.each<[string, FusionSettings, string[], string[], FusionRole | null, (string | null)[]]>([
    ['an empty node takes the base first', {}, [], ['a'], null, ['a', null]],
    ['then the style', { baseNodeId: 'a' }, ['a'], ['b'], null, ['a', 'b']],
    ['two new ones fill both in order', {}, [], ['a', 'b'], null, ['a', 'b']],
    ['a full node keeps its two', { baseNodeId: 'a', styleNodeId: 'b' }, ['a', 'b'], ['c'], null, ['a', 'b']],
    ['BASE replaces the base', { baseNodeId: 'a', styleNodeId: 'b' }, ['a', 'b'], ['c'], 'BASE', ['c', 'b']],
    ['STYLE_REF replaces the style', { baseNodeId: 'a', styleNodeId: 'b' }, ['a', 'b'], ['c'], 'STYLE_REF', ['a', 'c']],
    ['BASE with the style clears the style', { baseNodeId: 'a', styleNodeId: 'b' }, ['a', 'b'], ['b'], 'BASE', ['b', null]],
    ['only the first new id carries the role', { baseNodeId: 'a' }, ['a'], ['c', 'd'], 'BASE', ['c', 'd']],
    // A lone input is always the base, whichever slot it was set for.
    ['STYLE_REF on an empty node ends as the base', {}, [], ['a'], 'STYLE_REF', ['a', null]],
  ])('%s', (_what, settings, inputs, added, role, expected) => {
    const a = assignFusionInputs(settings, inputs, added, role);
    expect(slots(a.config)).toEqual(expected);
    expect(a.inputs).toEqual(expected.filter(Boolean));
  });

  it('names the roles of the two inputs and keeps the weights', () => {
    const a = assignFusionInputs({ enabled: true, baseWeight: 70, styleWeight: 30 }, [], ['a', 'b']);
    expect(a.referenceRoles).toEqual({ a: 'BASE', b: 'STYLE_REF' });
    expect(a.config).toMatchObject({ baseWeight: 70, styleWeight: 30, enabled: true });
  });
});

describe('removeFusionInput', () => {
  it.each([
    ['the style leaves its slot empty', 'b', ['a', null]],
    // The rest are assigned again: the style moves into the empty base.
    ['the base gives its slot to the style', 'a', ['b', null]],
    ['an input in no slot changes nothing', 'x', ['a', 'b']],
  ])('%s', (_what, removed, expected) => {
    const a = removeFusionInput({ baseNodeId: 'a', styleNodeId: 'b' }, ['a', 'b'], removed);
    expect(slots(a.config)).toEqual(expected);
    expect(a.inputs).toEqual(expected.filter(Boolean));
  });
});
