// The part of sql.js (SQLite in WebAssembly) that the tests' in-memory database uses.
declare module 'sql.js' {
  type Value = number | string | Uint8Array | null;
  type Params = Value[] | Record<string, Value>;
  interface Statement {
    bind(values: Params): boolean;
    step(): boolean;
    getAsObject(): Record<string, Value>;
    free(): boolean;
  }
  interface Database {
    run(sql: string, params?: Params): Database;
    exec(sql: string): { columns: string[]; values: Value[][] }[];
    prepare(sql: string): Statement;
    getRowsModified(): number;
    close(): void;
  }
  interface SqlJsStatic {
    Database: new (data?: Uint8Array) => Database;
  }
  export default function initSqlJs(config?: unknown): Promise<SqlJsStatic>;
}
