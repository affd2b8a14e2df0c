// The persisted form of a node's output ("data_container"): what data.json holds and what later
// nodes read under the node's names.
export interface Section {
  index: number;
  title: string;
  content: string;
}

export interface ContainerFile {
  name?: string;
  type: string;
  ext?: string;
  path: string;
}

export interface DataContainer {
  _type: 'data_container';
  variable: string;
  nodeId: string;
  nodeIndex: number;
  nodeTitle: string;
  executedAt: string;
  status: 'completed';
  summary: string;
  result: string;
  // The file beside the text file holding the answer as the handler gave it, when cleaning or
  // media pulling changed it.
  rawResultFile?: string;
  sections: Section[];
  files: ContainerFile[];
  nodeDir: string;
}

export function isDataContainer(v: unknown): v is DataContainer {
  return typeof v === 'object' && v !== null && (v as { _type?: unknown })._type === 'data_container';
}

// "$F_NODE_" + the first 8 characters of the node id in upper case.
export function nodeVariable(nodeId: string | number): string {
  return '$F_NODE_' + String(nodeId).slice(0, 8).toUpperCase();
}
