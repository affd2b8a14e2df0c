export { FlowOrchestrator, retryPlan, STOPPED_BY_USER, type OrchestratorDeps, type RunRecords, type FlowSource, type AssetLoader, type FlowNotice, type NodePersister } from './orchestrator';
export { standardHandlers, NodeDispatcher, type NodeHandler, type HandlerRunners, type DispatchContext } from './handlers';
export { DependencyAnalyzer } from './dependencies';
export { Semaphore, concurrencyBound } from './semaphore';
export { ConditionEvaluator } from './conditions';
export { ActionExecutor } from './actions';
export { HmiExecutor, formatPayload, type InteractionBroker } from './interaction';
export { FlowError, NodeSkipError, NodeTimeoutError, errorText } from './errors';
