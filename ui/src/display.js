// What the page shows for the core's codes and numbers: the fixed texts of connection phases,
// service states, job and item statuses and update phases, the colour class of a status, the
// percentages, the local dates and the message of a failed command. Plain functions of their
// arguments only: no state, no core, no document.
//
// Texts are looked up with the status trimmed and upper-cased; colours with the status exactly as
// received, so a lower-case "failed_quota" reads as a quota failure but keeps the waiting colour.

const PHASE_TEXT = {
  SIGNED_OUT: '未登录',
  CONNECTING: '连接中',
  ONLINE: '实时通道已就绪',
  RECONNECTING: '正在重连',
  OFFLINE: '已离线',
}

const REASON_TEXT = {
  SERVICE_RESTING: '服务休息中',
  SERVICE_STOPPED: '服务已停止',
  SERVICE_DEGRADED: '服务维护中',
  QUEUE_FULL: '排队队列已满',
  CONFIG_INVALID: '服务配置异常',
}

const JOB_STATUS_TEXT = {
  ACCEPTING: '正在接收',
  ACCEPTED: '已接收',
  QUEUED: '排队中',
  RUNNING: '执行中',
  PACKAGING: '正在生成加密包',
  COMPLETED: '已完成',
  PACKAGE_FAILED: '加密包生成失败',
  CANCELLED: '已撤销排队',
  QUEUE_EXPIRED: '排队超时',
  UNKNOWN: '状态未知',
}

const ITEM_STATUS_TEXT = {
  PENDING: '等待处理',
  WAITING_SHARED_WORK: '等待共享解析结果',
  RESERVED: '已分配解析资源',
  DISPATCHED: '已下发解析任务',
  RUNNING: '解析中',
  INDEXING: '正在整理结果',
  SUCCEEDED_CACHE: '解析成功',
  SUCCEEDED_DEVICE: '解析成功',
  CANCELLED_BY_CLIENT: '已由用户撤销',
  UNKNOWN: '状态未知',
}

const UPDATE_PHASE_TEXT = {
  checking: '正在选择安全更新路径…',
  reconstructing: '正在应用增量并重建完整安装包…',
  verifying: '正在校验完整安装包与发布签名…',
  installing: '校验通过，正在启动覆盖安装…',
}

const FALLBACK_MESSAGE = '操作失败，请稍后重试'
// Build-time setting: the host whose item pages the copied links of failed items point at.
const ITEM_PAGE_HOST = import.meta.env.VITE_ITEM_PAGE_HOST || 'item.taobao.com'

// Own keys only: a code such as "constructor" must not find a text on the prototype.
const hasOwn = (table, key) => Object.prototype.hasOwnProperty.call(table, key)

// Trims every Unicode White_Space character at both ends, as the core does.
export function trimWhiteSpace(text) {
  return String(text ?? '').replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '')
}

// Status codes are compared in this form for the texts (not for the colours).
export function normalizedStatus(status) {
  return trimWhiteSpace(status).replace(/[a-z]+/g, (letters) => letters.toUpperCase())
}

// Any code that starts with FAILED, in the form the texts compare.
function isFailedStatus(status) {
  return normalizedStatus(status).startsWith('FAILED')
}

// Empty for a phase outside the table (its dot stays grey).
export function phaseTextOf(connectionPhase) {
  return hasOwn(PHASE_TEXT, connectionPhase) ? PHASE_TEXT[connectionPhase] : ''
}

// The second class of the sidebar's connection dot.
export function phaseClassOf(connectionPhase) {
  return String(connectionPhase ?? '').toLowerCase()
}

// The reason code is compared exactly; an unknown or absent one reads as busy.
export function serviceTextOf(service) {
  if (service.available === true) return '服务可用'
  const reason = service.reasonCode
  return hasOwn(REASON_TEXT, reason) ? REASON_TEXT[reason] : '服务繁忙'
}

export function jobStatusText(status) {
  const key = normalizedStatus(status)
  return hasOwn(JOB_STATUS_TEXT, key) ? JOB_STATUS_TEXT[key] : '状态未知'
}

export function itemStatusText(status) {
  const key = normalizedStatus(status)
  if (key === 'FAILED_QUOTA') return '额度不足，已停止后续解析'
  if (key.startsWith('FAILED')) return '解析失败'
  return hasOwn(ITEM_STATUS_TEXT, key) ? ITEM_STATUS_TEXT[key] : '状态未知'
}

// The second line of an item row; empty means no line.
export function itemSubtitle(item) {
  if (typeof item.title === 'string' && item.title !== '') return item.title
  return isFailedStatus(item.status) ? '' : '等待解析'
}

// Colour class of a status exactly as received.
export function statusClass(status) {
  const text = String(status ?? '')
  if (text.startsWith('SUCCEEDED') || text === 'COMPLETED') return 'success'
  if (text.startsWith('FAILED') || ['PACKAGE_FAILED', 'QUEUE_EXPIRED', 'CANCELLED'].includes(text)) return 'failed'
  return 'running'
}

// The downloading text carries the percentage only when `percent` is a number (null: no total is
// known).
export function updatePhaseTextOf(phase, percent) {
  if (phase === 'downloading') return percent === null ? '正在下载更新数据…' : `正在下载更新数据 ${percent}%`
  return hasOwn(UPDATE_PHASE_TEXT, phase) ? UPDATE_PHASE_TEXT[phase] : ''
}

// round(part / whole x 100) with halves rounded up, exact for whole-number counts (57 of 200 is
// 28.5, which floating point would round down).
export function roundedPercent(part, whole) {
  if (whole > 0 && Number.isInteger(part) && Number.isInteger(whole)) {
    return Math.floor((part * 200 + whole) / (whole * 2))
  }
  return Math.round((part / whole) * 100)
}

// The fill of a history row's bar: unrounded, 0 for a job without items.
export function historyMeter(job) {
  return job.totalCount === 0 ? 0 : (job.completedCount / job.totalCount) * 100
}

// The same fill as the width of the row's bar.
export function historyMeterWidth(job) {
  return `${historyMeter(job)}%`
}

// The first 8 characters of a job ID (characters, not UTF-16 units).
export function shortId(jobId) {
  return Array.from(String(jobId ?? '')).slice(0, 8).join('')
}

// A moment as the webview's locale writes it; a text that is no moment is shown as it came.
function localMoment(text, write) {
  const moment = new Date(text)
  return Number.isNaN(moment.getTime()) ? String(text) : write(moment)
}

export const localDateTime = (text) => localMoment(text, (moment) => moment.toLocaleString())
export const localTimeOfDay = (text) => localMoment(text, (moment) => moment.toLocaleTimeString())

// The text shown for a failed command: the core rejects with the message itself.
export function messageOf(error) {
  if (typeof error === 'string') return error
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message
  return FALLBACK_MESSAGE
}

// Only a job still waiting in the queue can be withdrawn.
export function isCancellable(job) {
  return (
    job.status === 'QUEUED' && (job.queueState == null || job.queueState === '' || job.queueState === 'WAITING')
  )
}

// One item-page link per failed item, in the job's order.
export function failedItemLinks(job) {
  return (job.items ?? [])
    .filter((item) => isFailedStatus(item.status))
    .map((item) => `https://${ITEM_PAGE_HOST}/item.htm?id=${encodeURIComponent(item.itemId)}`)
}

export function hasFailedItems(job) {
  return (job.items ?? []).some((item) => isFailedStatus(item.status))
}
