// The parameter schemas of the application's tools: the part of JSON Schema they are written in,
// a check of a schema when a tool is registered, and the check of a call's arguments against it.
// A keyword outside this part is refused at registration, so no schema goes half-checked.

export type SchemaType = 'string' | 'number' | 'integer' | 'boolean' | 'null' | 'object' | 'array';

export interface ToolSchema {
  type?: SchemaType | readonly SchemaType[];
  description?: string;
  enum?: readonly unknown[];
  properties?: Readonly<Record<string, ToolSchema>>;
  required?: readonly string[];
  additionalProperties?: boolean | ToolSchema;
  items?: ToolSchema;
  minimum?: number;
  maximum?: number;
}

/** A tool's parameters: always an object with its properties and a list of the required ones. */
export interface ParametersSchema extends ToolSchema {
  type: 'object';
  properties: Readonly<Record<string, ToolSchema>>;
  required: readonly string[];
  additionalProperties: boolean | ToolSchema;
}

const TYPES: readonly SchemaType[] = ['string', 'number', 'integer', 'boolean', 'null', 'object', 'array'];
const KEYWORDS = new Set(['type', 'description', 'enum', 'properties', 'required', 'additionalProperties', 'items', 'minimum', 'maximum']);

function typesOf(schema: ToolSchema): readonly SchemaType[] | null {
  if (schema.type === undefined) return null;
  return typeof schema.type === 'string' ? [schema.type] : schema.type;
}

/** What is wrong with a schema as a tool's parameters (null when nothing). */
export function parametersSchemaProblem(schema: unknown): string | null {
  if (typeof schema !== 'object' || schema === null || Array.isArray(schema)) return 'the parameters are not a schema object';
  const s = schema as ToolSchema;
  if (s.type !== 'object') return 'the parameters must have type "object"';
  if (typeof s.properties !== 'object' || s.properties === null) return 'the parameters must list their properties';
  if (!Array.isArray(s.required)) return 'the parameters must list the required properties';
  if (s.additionalProperties === undefined) return 'the parameters must say whether other properties are allowed';
  return schemaProblem(s, '');
}

function schemaProblem(schema: unknown, at: string): string | null {
  const where = at || 'the parameters';
  if (typeof schema !== 'object' || schema === null || Array.isArray(schema)) return `${where}: not a schema object`;
  for (const key of Object.keys(schema)) if (!KEYWORDS.has(key)) return `${where}: unsupported keyword "${key}"`;
  const s = schema as ToolSchema;
  const types = typesOf(s);
  if (types && (types.length === 0 || types.some((t) => !TYPES.includes(t)))) return `${where}: unknown type ${JSON.stringify(s.type)}`;
  if (s.enum !== undefined && (!Array.isArray(s.enum) || s.enum.length === 0)) return `${where}: enum must be a non-empty list`;
  for (const bound of ['minimum', 'maximum'] as const) {
    if (s[bound] !== undefined && !Number.isFinite(s[bound])) return `${where}: ${bound} must be a number`;
  }
  if (s.properties !== undefined) {
    for (const [key, sub] of Object.entries(s.properties)) {
      const problem = schemaProblem(sub, at ? `${at}.${key}` : key);
      if (problem) return problem;
    }
  }
  if (s.required !== undefined) {
    for (const key of s.required) if (!s.properties || !(key in s.properties)) return `${where}: required "${key}" is not a property`;
  }
  if (typeof s.additionalProperties === 'object') {
    const problem = schemaProblem(s.additionalProperties, `${where}.*`);
    if (problem) return problem;
  }
  if (s.items !== undefined) return schemaProblem(s.items, `${at}[]`);
  return null;
}

/** The JSON type name of a value, as schemas name them ("integer" counts as "number" here). */
function jsonType(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'number') return Number.isFinite(value) ? 'number' : 'non-finite number';
  return typeof value;
}

function matchesType(value: unknown, type: SchemaType): boolean {
  switch (type) {
    case 'integer':
      return typeof value === 'number' && Number.isInteger(value);
    case 'number':
      return typeof value === 'number' && Number.isFinite(value);
    case 'object':
      return typeof value === 'object' && value !== null && !Array.isArray(value);
    case 'array':
      return Array.isArray(value);
    case 'null':
      return value === null;
    default:
      return typeof value === type;
  }
}

const article = (type: string) => (/^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`);

/** One failed check: where in the arguments ("" for the whole) and what is wrong. */
export interface ArgumentProblem {
  path: string;
  problem: string;
}

/** The first way the value breaks the schema, or null when it fits. */
export function checkValue(value: unknown, schema: ToolSchema, path = ''): ArgumentProblem | null {
  const types = typesOf(schema);
  if (types && !types.some((t) => matchesType(value, t))) {
    return { path, problem: `invalid type: ${jsonType(value)}, expected ${types.map(article).join(' or ')}` };
  }
  if (schema.enum && !schema.enum.some((allowed) => allowed === value)) {
    return { path, problem: `${JSON.stringify(value)} is not one of ${schema.enum.map((v) => JSON.stringify(v)).join(', ')}` };
  }
  if (typeof value === 'number') {
    if (schema.minimum !== undefined && value < schema.minimum) return { path, problem: `${value} is below the minimum ${schema.minimum}` };
    if (schema.maximum !== undefined && value > schema.maximum) return { path, problem: `${value} is above the maximum ${schema.maximum}` };
  }
  if (Array.isArray(value) && schema.items) {
    for (let i = 0; i < value.length; i++) {
      const found = checkValue(value[i], schema.items, `${path}[${i}]`);
      if (found) return found;
    }
  }
  if (matchesType(value, 'object') && (schema.properties || schema.required || schema.additionalProperties !== undefined)) {
    const record = value as Record<string, unknown>;
    const join = (key: string) => (path ? `${path}.${key}` : key);
    // A key holding undefined was never sent (JSON drops it), so it counts as missing.
    for (const key of schema.required ?? []) if (record[key] === undefined) return { path: join(key), problem: 'missing field' };
    for (const [key, item] of Object.entries(record)) {
      if (item === undefined) continue;
      const known = schema.properties?.[key];
      const sub = known ?? (typeof schema.additionalProperties === 'object' ? schema.additionalProperties : undefined);
      if (!known && schema.additionalProperties === false) return { path: join(key), problem: 'unknown field' };
      if (sub) {
        const found = checkValue(item, sub, join(key));
        if (found) return found;
      }
    }
  }
  return null;
}
