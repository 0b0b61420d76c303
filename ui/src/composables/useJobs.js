// The account's jobs as the page holds them, newest `createdAt` first, and the active job that the
// progress panel follows. Every single job that arrives (an event, a command's answer) goes
// through `upsertJob`; whole lists from the core replace the list as they come.
//
// Every job event carries the whole job with all its items, though usually only one item moved.
// `upsertJob` therefore keeps the objects that did not change (each unchanged item, the items
// array when no item changed, the job when nothing changed, the list when the order stays), so
// that the page patches only the rows whose item changed and the cost of an event does not grow
// with the size of the job beyond reading it once.
//
// While the active job is still moving it is refreshed every 5 s and whenever the channel comes
// online; at most one such refresh is in flight, and a failure waits silently for the next tick.
import { computed, onBeforeUnmount, ref, toRaw } from 'vue'
import { core } from '../commands.js'
import { hasFailedItems, roundedPercent } from '../display.js'

const ACTIVE_STATUSES = ['ACCEPTING', 'ACCEPTED', 'QUEUED', 'RUNNING', 'PACKAGING']
const ACTIVE_POLL_MS = 5000

// Records from the core hold only texts, numbers and booleans, and a job its items array, which
// is compared by identity here (after `reuseUnchanged` has kept it where it could).
function sameFields(a, b) {
  const keys = Object.keys(a)
  if (keys.length !== Object.keys(b).length) return false
  return keys.every((key) => Object.hasOwn(b, key) && Object.is(a[key], b[key]))
}

// `incoming` with every part that equals its counterpart in `stored` replaced by that counterpart.
function reuseUnchanged(stored, incoming) {
  const before = Array.isArray(stored.items) ? toRaw(stored.items) : null
  let items = incoming.items
  if (before && Array.isArray(items)) {
    let kept = before.length === items.length
    items = items.map((item, position) => {
      const old = position < before.length ? toRaw(before[position]) : undefined
      if (old && typeof old === 'object' && item && typeof item === 'object' && sameFields(old, item)) return old
      kept = false
      return item
    })
    if (kept) items = before
  }
  const merged = items === incoming.items ? incoming : { ...incoming, items }
  return sameFields(stored, merged) ? stored : merged
}

function sameOrderExcept(next, previous, index) {
  return next.length === previous.length && next.every((entry, position) => position === index || entry === previous[position])
}

// `online` says whether the session can ask the service (signed in and the channel ONLINE).
export function useJobs({ online }) {
  const jobList = ref([])
  let refreshingActive = false
  let pollTimer = null

  // The first job in an active status (exactly as the core writes it), else the newest.
  const activeJob = computed(() => {
    const jobs = jobList.value
    return jobs.find((job) => ACTIVE_STATUSES.includes(job.status)) ?? jobs[0] ?? null
  })

  const activePercent = computed(() => {
    const job = activeJob.value
    if (!job || job.totalCount === 0) return 0
    return Math.min(100, roundedPercent(job.completedCount, job.totalCount))
  })

  const activeBarWidth = computed(() => `${activePercent.value}%`)

  // The queue banner's line: a position of 0 reads like no position at all.
  const activeQueueText = computed(() => {
    const position = activeJob.value?.queuePosition
    if (position != null && position !== 0) return `当前第 ${position} 位，设备可用后自动开始`
    return '设备可用后会按提交顺序自动开始'
  })

  // Read over the job's items only when the active job changes, not on each render of the page.
  const activeHasFailedItems = computed(() => activeJob.value !== null && hasFailedItems(activeJob.value))

  // Replaces the entry with the same jobId (the later arrival wins) and keeps newest first.
  function upsertJob(job) {
    const current = toRaw(jobList.value)
    const index = current.findIndex((entry) => entry.jobId === job.jobId)
    // The very object already held may have been changed in place: it counts as new throughout.
    const known = index >= 0 && toRaw(job) !== current[index]
    const stored = known ? reuseUnchanged(current[index], toRaw(job)) : job
    const jobs = [...current]
    if (index >= 0) jobs.splice(index, 1)
    jobs.push(stored)
    jobs.sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)))
    if (known && jobs[index] === stored && sameOrderExcept(jobs, current, index)) {
      // The same place in the same order: only this entry changes, and only if it did.
      if (current[index] !== stored) jobList.value[index] = stored
      return
    }
    jobList.value = jobs
  }

  async function loadJobs() {
    jobList.value = await core.listJobs()
  }

  // The account's jobs as the service holds them, in place of the stored ones.
  async function reloadFromService() {
    jobList.value = await core.refreshHistory()
  }

  function forgetJobs() {
    jobList.value = []
  }

  // A finished newest job is never polled.
  async function refreshActiveJob() {
    if (refreshingActive || !online.value) return
    const job = activeJob.value
    if (!job || !ACTIVE_STATUSES.includes(job.status)) return
    refreshingActive = true
    try {
      upsertJob(await core.refreshJob(job.jobId))
    } catch {
      // The next poll tick tries again.
    } finally {
      refreshingActive = false
    }
  }

  function startPolling() {
    pollTimer = setInterval(() => {
      refreshActiveJob()
    }, ACTIVE_POLL_MS)
  }

  onBeforeUnmount(() => {
    clearInterval(pollTimer)
    pollTimer = null
  })

  return {
    jobList,
    activeJob,
    activePercent,
    activeBarWidth,
    activeQueueText,
    activeHasFailedItems,
    upsertJob,
    loadJobs,
    reloadFromService,
    forgetJobs,
    refreshActiveJob,
    startPolling,
  }
}
