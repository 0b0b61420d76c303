// The core's commands, one method each, sent through the page's door to the core (core.js);
// nothing else in the page calls `invoke` or `listen`.
import { Channel, invoke, listen } from './core.js'

export const core = {
  bootstrap: () => invoke('bootstrap', {}),
  login: (apiKey, rememberKey) => invoke('login', { apiKey, rememberKey }),
  loginRemembered: () => invoke('login_remembered', {}),
  logout: () => invoke('logout', {}),
  normalizeInput: (input) => invoke('normalize_input', { input }),
  submitJob: (itemIds, parserEdition) => invoke('submit_job', { itemIds, parserEdition }),
  listJobs: () => invoke('list_jobs', {}),
  refreshHistory: () => invoke('refresh_history', {}),
  refreshJob: (jobId) => invoke('refresh_job', { jobId }),
  cancelQueuedJob: (jobId) => invoke('cancel_queued_job', { jobId }),
  downloadPackage: (jobId) => invoke('download_package', { jobId }),
  updateRuntime: () => invoke('update_runtime', {}),
  checkUpdate: () => invoke('check_update', {}),
  // The handler receives the installation's progress messages in the order the core sent them.
  installUpdate: (expectedVersion, handler) => {
    const onEvent = new Channel()
    onEvent.onmessage = handler
    return invoke('install_update', { expectedVersion, onEvent })
  },
  // Resolves with the function that ends the subscription; the handler receives each payload.
  onEvent: (handler) => listen('client-event', (event) => handler(event.payload)),
}
