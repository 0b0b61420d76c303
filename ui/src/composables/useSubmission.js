// Submitting the parsed IDs as a job in the chosen parser edition. More IDs than the service takes
// at once open the over-limit dialog first; confirming it submits the first `itemLimit` of them in
// their order. A submission the core refuses keeps the link field and the parsed IDs.
import { computed, ref } from 'vue'
import { core } from '../commands.js'

const ID_PREVIEW_COUNT = 12

export function useSubmission({ session, links, jobs, toast, busy, runBusy }) {
  const { online, service, serviceText, itemLimit } = session
  const { parsed, parsedCount, clearInput } = links
  const { infoText, errorText } = toast
  const edition = ref('STANDARD')
  const limitDialogOpen = ref(false)

  const professionalAvailable = computed(() => service.value.professionalParserAvailable === true)
  const excessCount = computed(() => (itemLimit.value === null ? 0 : Math.max(0, parsedCount.value - itemLimit.value)))
  const canSubmit = computed(
    () =>
      online.value &&
      service.value.available === true &&
      itemLimit.value !== null &&
      parsedCount.value > 0 &&
      (edition.value !== 'PROFESSIONAL' || professionalAvailable.value) &&
      !busy.value,
  )
  const submitLabel = computed(() => {
    if (service.value.available !== true) return serviceText.value
    return itemLimit.value === null ? '正在同步提交上限' : '提交解析任务'
  })
  const limitText = computed(() => (itemLimit.value === null ? '同步中' : itemLimit.value))
  // The counter's second figure.
  const counterLimitText = computed(() => itemLimit.value ?? '—')
  const professionalHintText = computed(() => (professionalAvailable.value ? '增强接口解析方案' : '服务端尚未启用'))
  const previewIds = computed(() => parsed.value.itemIds.slice(0, ID_PREVIEW_COUNT))
  const previewRest = computed(() => Math.max(0, parsedCount.value - ID_PREVIEW_COUNT))

  function startSubmit() {
    if (!canSubmit.value) return
    errorText.value = ''
    infoText.value = ''
    if (excessCount.value > 0) {
      limitDialogOpen.value = true
      return
    }
    submitIds([...parsed.value.itemIds], 0)
  }

  function closeLimitDialog() {
    limitDialogOpen.value = false
  }

  // The service may have changed its limit or left ONLINE while the dialog was open.
  function confirmTrimmedSubmit() {
    if (!canSubmit.value) {
      limitDialogOpen.value = false
      errorText.value = '服务状态已变化，请确认单次上限后重试'
      return
    }
    const ids = parsed.value.itemIds.slice(0, itemLimit.value)
    const removed = parsedCount.value - ids.length
    limitDialogOpen.value = false
    submitIds(ids, removed)
  }

  function submitIds(ids, removed) {
    const parserEdition = edition.value
    return runBusy(async () => {
      const job = await core.submitJob(ids, parserEdition)
      jobs.upsertJob(job)
      clearInput()
      if (removed > 0) infoText.value = `任务已提交，共 ${ids.length} 条，已按单次上限剔除 ${removed} 条`
      else if (parserEdition === 'PROFESSIONAL') infoText.value = '专业版任务已提交，进度会通过实时通道更新'
      else if (job.status === 'QUEUED') infoText.value = '任务已进入队列，设备可用后会按顺序自动开始'
      else infoText.value = '任务已提交，进度会通过实时通道更新'
    })
  }

  return {
    edition,
    limitDialogOpen,
    professionalAvailable,
    excessCount,
    canSubmit,
    submitLabel,
    limitText,
    counterLimitText,
    professionalHintText,
    previewIds,
    previewRest,
    startSubmit,
    closeLimitDialog,
    confirmTrimmedSubmit,
  }
}
