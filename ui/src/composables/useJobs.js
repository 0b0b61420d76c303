// The account's jobs as the page holds them, newest `createdAt` first, and the active job that the
// progress panel follows. Every single job that arrives (an event, a command's answer) goes
// through `upsertJob`; whole lists from the core replace the list as they come.
//
// While the active job is still moving it is refreshed every 5 s and whenever the channel comes
// online; at most one such refresh is in flight, and a failure waits silently for the next tick.
import { computed, onBeforeUnmount, ref } from 'vue'
import { core } from '../commands.js'
import { roundedPercent } from '../display.js'

const ACTIVE_STATUSES = ['ACCEPTING', 'ACCEPTED', 'QUEUED', 'RUNNING', 'PACKAGING']
const ACTIVE_POLL_MS = 5000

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

  // Replaces the entry with the same jobId (the later arrival wins) and keeps newest first.
  function upsertJob(job) {
    const jobs = [...jobList.value]
    const index = jobs.findIndex((entry) => entry.jobId === job.jobId)
    if (index >= 0) jobs.splice(index, 1)
    jobs.push(job)
    jobs.sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)))
    jobList.value = jobs
  }

  async function loadJobs() {
    jobList.value = await core.listJobs()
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

  return { jobList, activeJob, activePercent, upsertJob, loadJobs, forgetJobs, refreshActiveJob, startPolling }
}
