// What the user does with a job: withdraw it from the queue (through the withdrawal dialog), reload
// the history from the service, download its package and copy the links of its failed items.
//
// A withdrawal the service refuses because the job has already started reloads the history, so that
// the page shows what the job is doing now. The refusal is known by its words, in the core's text for
// the service's code or in the service's own: a failure reads the same whoever wrote it.
// Downloads do not wait for each other: the history rows' buttons stay enabled while another
// command runs.
import { computed, ref } from 'vue'
import { writeClipboard } from '../clipboard.js'
import { core } from '../commands.js'
import { failedItemLinks, messageOf } from '../display.js'

// The words of a refused withdrawal of a job that has left the queue.
const ALREADY_STARTED_WORDS = ['已经开始', '不能再撤销']

export function useJobActions({ jobs, toast, busy, holdBusy, runBusy }) {
  const { jobList, upsertJob, reloadFromService } = jobs
  const { infoText, errorText } = toast
  // The job whose withdrawal is being confirmed; set, it opens the withdrawal dialog.
  const cancelTarget = ref(null)
  const cancelConfirmText = computed(() => (busy.value ? '正在撤销…' : '确认撤销排队'))

  function askCancel(job) {
    cancelTarget.value = job
  }

  async function confirmCancel() {
    const target = cancelTarget.value
    if (!target || busy.value) return
    const release = holdBusy()
    errorText.value = ''
    try {
      upsertJob(await core.cancelQueuedJob(target.jobId))
      cancelTarget.value = null
      infoText.value = '排队任务已撤销，本账号可以重新提交排队任务'
    } catch (error) {
      const message = messageOf(error)
      errorText.value = message
      if (ALREADY_STARTED_WORDS.some((words) => message.includes(words))) {
        try {
          await reloadFromService()
          cancelTarget.value = null
        } catch {
          // The dialog stays; the refusal is already shown.
        }
      }
    } finally {
      release()
    }
  }

  function reloadHistory() {
    errorText.value = ''
    return runBusy(reloadFromService)
  }

  // The core also pushes the updated job as an event; the path is set here on the shown job so
  // that the message and the row agree at once.
  function downloadJobPackage(job) {
    errorText.value = ''
    return runBusy(async () => {
      const path = await core.downloadPackage(job.jobId)
      const shown = jobList.value.find((entry) => entry.jobId === job.jobId) ?? job
      shown.downloadedPath = path
      infoText.value = `加密包已校验并保存：${path}`
    })
  }

  async function copyFailedLinks(job) {
    const links = failedItemLinks(job)
    if (links.length === 0) {
      errorText.value = '当前任务没有可复制的失败链接'
      return
    }
    errorText.value = ''
    try {
      await writeClipboard(links.join('\r\n'))
      infoText.value = `已复制 ${links.length} 条失败链接，每条链接单独一行`
    } catch {
      errorText.value = '复制失败，请检查系统剪贴板权限后重试'
    }
  }

  return {
    cancelTarget,
    cancelConfirmText,
    askCancel,
    confirmCancel,
    reloadHistory,
    downloadJobPackage,
    copyFailedLinks,
  }
}
