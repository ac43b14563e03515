// The application's tools, as chat and the agent call them: each floor that owns a piece of state
// (canvas, library, calendar) registers the tools that act on it; callers find, classify, approve
// and run them here by name, without importing the floor. A run answers a result or an error
// whose kind `errorCode` reads; it never rejects.
import { CommandError, errorCode, errorMessage } from '../bridge';
import { decideApprovalFor, type ApprovalDecision, type ApprovalMode, type RiskLevel } from './approval';
import { ALWAYS_CONFIRM_TOOLS, appToolRisk, catalogueTool } from './catalogue';
import { checkValue, parametersSchemaProblem, type ParametersSchema } from './toolSchema';

export type ToolArgs = Readonly<Record<string, unknown>>;

/** What a tool's run is told besides its arguments. */
export interface ToolContext {
  /** The user's words that led to the call. */
  userRequest?: string;
  /** The app context the request was made with: its surface and selection stand for the user's. */
  snapshot?: unknown;
}

/** A fixed level, or the level a call's arguments give (an action, an auto-run switch). */
export type RiskClass = RiskLevel | ((args: ToolArgs) => RiskLevel);

export interface ToolDefinition {
  name: string;
  /** Sent to the model. */
  description: string;
  /** Shown to the user; the name when absent. */
  label?: string;
  parameters: ParametersSchema;
  /** What the executor takes beyond what the model is sent (the planners' own arguments); checked instead of `parameters`. */
  accepts?: ParametersSchema;
  risk: RiskClass;
  /** Waits for the user whatever its level. */
  alwaysConfirm?: boolean;
  /** A successful run leaves a step the user can undo. */
  recordsUndo: boolean;
  /** Runs with checked arguments; a failure is thrown (a CommandError keeps its kind). */
  run(args: ToolArgs, context: ToolContext): unknown;
}

/** How a floor registers a catalogue tool: what differs from the catalogue's entry and the defaults. */
export interface CatalogueToolOptions {
  /** The catalogue's rules for the name when absent. */
  risk?: RiskClass;
  /** False when absent. */
  recordsUndo?: boolean;
  alwaysConfirm?: boolean;
  /** What the model is sent instead of the catalogue's parameters (or made from them). */
  parameters?: ParametersSchema | ((catalogue: ParametersSchema) => ParametersSchema);
  /** What the executor takes beyond what the model is sent (or made from the catalogue's parameters). */
  accepts?: ParametersSchema | ((catalogue: ParametersSchema) => ParametersSchema);
}

/** The floors that own tools. */
export type ToolOwner = 'canvas' | 'library' | 'calendar' | 'shell' | 'windows';

/** A tool's failure: the text the user sees and its kind (`errorCode`); a run throws one made by the factories. */
export class ToolError extends CommandError {
  constructor(message: string, code: string) {
    super(message, code);
    this.name = 'ToolError';
  }

  static notFound(message: string): ToolError {
    return new ToolError(message, 'not_found');
  }

  static invalidArguments(message: string): ToolError {
    return new ToolError(message, 'invalid_arguments');
  }

  static alreadyExists(message: string): ToolError {
    return new ToolError(message, 'already_exists');
  }

  static busy(message: string): ToolError {
    return new ToolError(message, 'busy');
  }

  static cancelled(message: string): ToolError {
    return new ToolError(message, 'cancelled');
  }

  static unsupported(message: string): ToolError {
    return new ToolError(message, 'unsupported');
  }

  static failed(message: string): ToolError {
    return new ToolError(message, 'failed');
  }
}

export type ToolOutcome =
  | { ok: true; result: unknown; recordsUndo: boolean }
  | { ok: false; error: ToolError };

/** The form a model is sent a tool in. */
export interface FunctionTool {
  type: 'function';
  function: { name: string; description: string; parameters: ParametersSchema };
}

export const toolTexts = {
  unknown: (name: string) => `不支持的工具：${name}`,
  invalidArgs: (name: string, path: string, problem: string) =>
    path ? `invalid args \`${path}\` for tool \`${name}\`: ${problem}` : `invalid args for tool \`${name}\`: ${problem}`,
} as const;

interface Entry {
  owner: ToolOwner;
  definition: ToolDefinition;
}

export class ToolRegistry {
  private readonly tools = new Map<string, Entry>();

  /**
   * Adds a floor's tool; the returned function takes it away again. A second tool of the same
   * name, or parameters the checks cannot read, stop the caller here (a fault of the program).
   */
  register(owner: ToolOwner, definition: ToolDefinition): () => void {
    const name = definition.name;
    if (!/^[a-z][a-z0-9_]*$/.test(name)) throw new Error(`tool name "${name}" must be snake_case`);
    const held = this.tools.get(name);
    if (held) throw new Error(`tool "${name}" is already registered by ${held.owner}`);
    const problem = parametersSchemaProblem(definition.parameters) ?? (definition.accepts ? parametersSchemaProblem(definition.accepts) : null);
    if (problem) throw new Error(`tool "${name}": ${problem}`);
    if (definition.alwaysConfirm && definition.risk === 'read') throw new Error(`tool "${name}": a read tool never waits for confirmation`);
    const entry = { owner, definition };
    this.tools.set(name, entry);
    return () => {
      if (this.tools.get(name) === entry) this.tools.delete(name);
    };
  }

  /** Adds the catalogue's tool of that name with the floor's run; a name the catalogue lacks stops the caller. */
  registerCatalogue(owner: ToolOwner, name: string, run: ToolDefinition['run'], options: CatalogueToolOptions = {}): () => void {
    const c = catalogueTool(name);
    if (!c) throw new Error(`tool "${name}" is not in the catalogue`);
    const schema = (given: CatalogueToolOptions['parameters']) => (typeof given === 'function' ? given(c.parameters) : given);
    const accepts = schema(options.accepts);
    return this.register(owner, {
      name,
      label: c.label,
      description: c.description,
      parameters: schema(options.parameters) ?? c.parameters,
      ...(accepts ? { accepts } : {}),
      risk: options.risk ?? ((a: ToolArgs) => appToolRisk(name, a)),
      ...(options.alwaysConfirm ? { alwaysConfirm: true } : {}),
      recordsUndo: options.recordsUndo ?? false,
      run,
    });
  }

  has(name: string): boolean {
    return this.tools.has(name);
  }

  definition(name: string): ToolDefinition | undefined {
    return this.tools.get(name)?.definition;
  }

  /** The registered names in registration order, or those of one owner. */
  names(owner?: ToolOwner): string[] {
    return [...this.tools].filter(([, e]) => owner === undefined || e.owner === owner).map(([name]) => name);
  }

  label(name: string): string {
    const d = this.definition(name);
    return (d ? d.label : catalogueTool(name)?.label) ?? name;
  }

  /** The definitions as a model is sent them, in the order of `names` (unknown names left out). */
  functionTools(names: readonly string[] = this.names()): FunctionTool[] {
    return names.flatMap((name) => {
      const d = this.definition(name);
      return d ? [{ type: 'function' as const, function: { name: d.name, description: d.description, parameters: d.parameters } }] : [];
    });
  }

  /** The call's risk level; a tool no floor registered takes the catalogue's rules (else an ordinary write). */
  classify(name: string, args: ToolArgs): RiskLevel {
    const risk = this.definition(name)?.risk ?? appToolRisk(name, args);
    return typeof risk === 'function' ? risk(args) : risk;
  }

  /** Whether the call waits for the user's confirmation, and why. */
  decideApproval(name: string, args: ToolArgs, options: { userText: string; approvalMode: ApprovalMode }): ApprovalDecision {
    const d = this.definition(name);
    const always = d ? d.alwaysConfirm === true : ALWAYS_CONFIRM_TOOLS.includes(name);
    return decideApprovalFor(this.classify(name, args), always, options);
  }

  /** The arguments' first fault against the tool's parameters, as its error; null when they fit. */
  checkArgs(name: string, args: unknown): ToolError | null {
    const d = this.definition(name);
    if (!d) return ToolError.unsupported(toolTexts.unknown(name));
    const found = checkValue(args, d.accepts ?? d.parameters);
    return found ? ToolError.invalidArguments(toolTexts.invalidArgs(name, found.path, found.problem)) : null;
  }

  /** Checks the arguments and runs the tool. */
  async run(name: string, args: unknown, context: ToolContext = {}): Promise<ToolOutcome> {
    const refused = this.checkArgs(name, args);
    if (refused) return { ok: false, error: refused };
    const d = this.definition(name)!;
    try {
      const result: unknown = await d.run(args as ToolArgs, context);
      return { ok: true, result, recordsUndo: d.recordsUndo };
    } catch (error) {
      return { ok: false, error: new ToolError(errorMessage(error), errorCode(error) ?? 'failed') };
    }
  }
}

/** The application's one registry. */
export const appTools = new ToolRegistry();

export function registerTool(owner: ToolOwner, definition: ToolDefinition): () => void {
  return appTools.register(owner, definition);
}

export function registerCatalogueTool(owner: ToolOwner, name: string, run: ToolDefinition['run'], options?: CatalogueToolOptions): () => void {
  return appTools.registerCatalogue(owner, name, run, options);
}

export function runTool(name: string, args: unknown, context?: ToolContext): Promise<ToolOutcome> {
  return appTools.run(name, args, context);
}

/** A call as a model or a plan gives it. */
export interface ToolCall {
  tool: string;
  arguments: ToolArgs;
}

export function classifyToolRisk(tool: string, args: ToolArgs): RiskLevel {
  return appTools.classify(tool, args);
}

export function decideApproval(call: ToolCall, options: { userText: string; approvalMode: ApprovalMode }): ApprovalDecision {
  return appTools.decideApproval(call.tool, call.arguments, options);
}

export function getToolLabel(name: string): string {
  return appTools.label(name);
}

/**
 * A call's arguments as the model sent them: an object is taken as it is, a text holding a JSON
 * object is parsed, anything else gives no arguments.
 */
export function readToolArguments(raw: unknown): Record<string, unknown> {
  const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
  if (isRecord(raw)) return raw;
  if (typeof raw !== 'string') return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    return isRecord(parsed) ? parsed : {};
  } catch {
    return {};
  }
}
