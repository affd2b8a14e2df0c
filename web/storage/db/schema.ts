// The layout of the user database (database.sqlite in the user's folder). The native knowledge
// commands write `document_chunks` and `graph_nodes` in the same file: the layout here is theirs too.

export const TABLES = {
  flows: `CREATE TABLE IF NOT EXISTS flows (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    category TEXT,
    icon TEXT,
    canvas_data TEXT NOT NULL,
    flow_config TEXT,
    version INTEGER DEFAULT 2,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    cloud_sync_version INTEGER DEFAULT 0,
    cloud_content_hash TEXT,
    cloud_synced_at TEXT
  )`,
  assets: `CREATE TABLE IF NOT EXISTS assets (
    id TEXT PRIMARY KEY,
    flow_id TEXT REFERENCES flows(id) ON DELETE CASCADE,
    node_id TEXT,
    type TEXT NOT NULL,
    path TEXT NOT NULL,
    metadata TEXT,
    name TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  execution_logs: `CREATE TABLE IF NOT EXISTS execution_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    flow_id TEXT NOT NULL REFERENCES flows(id) ON DELETE CASCADE,
    status TEXT CHECK(status IN ('running', 'success', 'failed', 'paused')),
    logs_json TEXT,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME
  )`,
  execution_sessions: `CREATE TABLE IF NOT EXISTS execution_sessions (
    id TEXT PRIMARY KEY,
    flow_id TEXT NOT NULL REFERENCES flows(id) ON DELETE CASCADE,
    status TEXT CHECK(status IN ('pending', 'running', 'success', 'failed', 'cancelled')),
    run_mode TEXT DEFAULT 'visible',
    trigger_type TEXT DEFAULT 'manual',
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME,
    duration INTEGER,
    nodes_snapshot TEXT
  )`,
  node_executions: `CREATE TABLE IF NOT EXISTS node_executions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES execution_sessions(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL,
    status TEXT,
    input_data TEXT,
    output_data TEXT,
    error_message TEXT,
    started_at DATETIME,
    completed_at DATETIME,
    duration INTEGER
  )`,
  execution_logs_entries: `CREATE TABLE IF NOT EXISTS execution_logs_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES execution_sessions(id) ON DELETE CASCADE,
    node_id TEXT,
    level TEXT,
    message TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  node_outputs: `CREATE TABLE IF NOT EXISTS node_outputs (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    type TEXT NOT NULL,
    content TEXT,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  ai_chats: `CREATE TABLE IF NOT EXISTS ai_chats (
    id TEXT PRIMARY KEY,
    title TEXT,
    type TEXT DEFAULT 'chat',
    summary TEXT,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  ai_messages: `CREATE TABLE IF NOT EXISTS ai_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL REFERENCES ai_chats(id) ON DELETE CASCADE,
    role TEXT CHECK(role IN ('user', 'assistant', 'system')),
    content TEXT,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  document_chunks: `CREATE TABLE IF NOT EXISTS document_chunks (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    file_path TEXT,
    content TEXT,
    metadata TEXT,
    chapter_id TEXT,
    chunk_index INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  kb_books: `CREATE TABLE IF NOT EXISTS kb_books (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    title TEXT NOT NULL,
    author TEXT,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  kb_chapters: `CREATE TABLE IF NOT EXISTS kb_chapters (
    id TEXT PRIMARY KEY,
    book_id TEXT NOT NULL REFERENCES kb_books(id) ON DELETE CASCADE,
    chapter_title TEXT NOT NULL,
    chapter_order INTEGER,
    metadata TEXT
  )`,
  graph_nodes: `CREATE TABLE IF NOT EXISTS graph_nodes (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT,
    description TEXT,
    file_path TEXT,
    metadata TEXT,
    x REAL,
    y REAL,
    weight INTEGER DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    custom_icon TEXT
  )`,
  graph_edges: `CREATE TABLE IF NOT EXISTS graph_edges (
    source_id TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
    relation TEXT,
    description TEXT,
    project_id TEXT NOT NULL,
    weight INTEGER DEFAULT 1,
    metadata TEXT,
    PRIMARY KEY (source_id, target_id, relation)
  )`,
  chunk_node_map: `CREATE TABLE IF NOT EXISTS chunk_node_map (
    chunk_id TEXT NOT NULL REFERENCES document_chunks(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL REFERENCES graph_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (chunk_id, node_id)
  )`,
  flow_blueprints: `CREATE TABLE IF NOT EXISTS flow_blueprints (
    id TEXT PRIMARY KEY,
    flow_id TEXT NOT NULL REFERENCES flows(id) ON DELETE CASCADE,
    status TEXT DEFAULT 'draft',
    commander_model TEXT,
    summary TEXT,
    blueprint_data TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
  node_assets: `CREATE TABLE IF NOT EXISTS node_assets (
    id TEXT PRIMARY KEY,
    flow_id TEXT NOT NULL REFERENCES flows(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL,
    asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
    bind_type TEXT DEFAULT 'input',
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (node_id, asset_id, bind_type)
  )`,
  user_settings: `CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '{}',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  )`,
} as const;

export type TableName = keyof typeof TABLES;

export const INDEXES = {
  idx_messages_chat_id: 'CREATE INDEX IF NOT EXISTS idx_messages_chat_id ON ai_messages(chat_id)',
  idx_chunks_project_id: 'CREATE INDEX IF NOT EXISTS idx_chunks_project_id ON document_chunks(project_id)',
  idx_books_project_id: 'CREATE INDEX IF NOT EXISTS idx_books_project_id ON kb_books(project_id)',
  idx_chapters_book_id: 'CREATE INDEX IF NOT EXISTS idx_chapters_book_id ON kb_chapters(book_id)',
  idx_nodes_project_id: 'CREATE INDEX IF NOT EXISTS idx_nodes_project_id ON graph_nodes(project_id)',
  idx_nodes_name_project: 'CREATE INDEX IF NOT EXISTS idx_nodes_name_project ON graph_nodes(project_id, name)',
  idx_edges_project_id: 'CREATE INDEX IF NOT EXISTS idx_edges_project_id ON graph_edges(project_id)',
  idx_edges_weight: 'CREATE INDEX IF NOT EXISTS idx_edges_weight ON graph_edges(project_id, weight DESC)',
  idx_blueprints_flow_id: 'CREATE INDEX IF NOT EXISTS idx_blueprints_flow_id ON flow_blueprints(flow_id)',
  idx_blueprints_status: 'CREATE INDEX IF NOT EXISTS idx_blueprints_status ON flow_blueprints(flow_id, status)',
  idx_node_assets_node: 'CREATE INDEX IF NOT EXISTS idx_node_assets_node ON node_assets(node_id)',
  idx_node_assets_asset: 'CREATE INDEX IF NOT EXISTS idx_node_assets_asset ON node_assets(asset_id)',
  idx_node_assets_flow: 'CREATE INDEX IF NOT EXISTS idx_node_assets_flow ON node_assets(flow_id)',
  // A run reads a flow's assets, and a node's, for every node: without it each read scans all.
  idx_assets_flow_node: 'CREATE INDEX IF NOT EXISTS idx_assets_flow_node ON assets(flow_id, node_id)',
} as const;

export type IndexName = keyof typeof INDEXES;

// A column that databases of an older layout may lack: [name, type].
export type AddedColumn = readonly [string, string];

// The migration steps in order: the tables they create, the columns they add when missing, the
// indexes they create. The move of the assets' node ids into bindings follows them.
export interface Step {
  tables?: readonly TableName[];
  columns?: readonly (readonly [TableName, AddedColumn])[];
  indexes?: readonly IndexName[];
}

export const STEPS: readonly Step[] = [
  { tables: ['flows'], columns: [['flows', ['flow_config', 'TEXT']], ['flows', ['canvas_data', 'TEXT']], ['flows', ['icon', 'TEXT']]] },
  { tables: ['assets'], columns: [['assets', ['node_id', 'TEXT']], ['assets', ['path', 'TEXT']]] },
  { tables: ['execution_logs'] },
  {
    tables: ['execution_sessions'],
    columns: [
      ['execution_sessions', ['run_mode', "TEXT DEFAULT 'visible'"]],
      ['execution_sessions', ['trigger_type', "TEXT DEFAULT 'manual'"]],
      ['execution_sessions', ['duration', 'INTEGER']],
      ['execution_sessions', ['nodes_snapshot', 'TEXT']],
    ],
  },
  { tables: ['node_executions', 'execution_logs_entries', 'node_outputs', 'ai_chats', 'ai_messages'], indexes: ['idx_messages_chat_id'] },
  { tables: ['document_chunks'], indexes: ['idx_chunks_project_id'], columns: [['document_chunks', ['chapter_id', 'TEXT']], ['document_chunks', ['chunk_index', 'INTEGER']]] },
  { tables: ['kb_books', 'kb_chapters'], indexes: ['idx_books_project_id', 'idx_chapters_book_id'] },
  {
    tables: ['graph_nodes'],
    indexes: ['idx_nodes_project_id', 'idx_nodes_name_project'],
    columns: [['graph_nodes', ['x', 'REAL']], ['graph_nodes', ['y', 'REAL']], ['graph_nodes', ['weight', 'INTEGER DEFAULT 1']], ['graph_nodes', ['custom_icon', 'TEXT']]],
  },
  { tables: ['graph_edges'], columns: [['graph_edges', ['weight', 'INTEGER DEFAULT 1']]], indexes: ['idx_edges_project_id', 'idx_edges_weight'] },
  {
    tables: ['chunk_node_map', 'flow_blueprints', 'node_assets'],
    indexes: ['idx_blueprints_flow_id', 'idx_blueprints_status', 'idx_node_assets_node', 'idx_node_assets_asset', 'idx_node_assets_flow'],
  },
  { columns: [['flows', ['cloud_sync_version', 'INTEGER DEFAULT 0']], ['flows', ['cloud_content_hash', 'TEXT']], ['flows', ['cloud_synced_at', 'TEXT']]] },
  { tables: ['user_settings'] },
  { indexes: ['idx_assets_flow_node'] },
];
