// The page's side of self-update: the check (from the header's button, or once, silently, after
// start-up), the offer it finds, the update dialog and the installation's progress. Only a check
// or an installation in flight keeps a second one from starting; `busy` plays no part here.
//
// The silent check shows nothing of its own: neither the up-to-date message nor a failure; an offer
// it finds still opens the dialog. An offer is kept until the next check replaces it (a failed
// check keeps it), and closing the dialog keeps it too.
import { computed, ref } from 'vue'
import { core } from '../commands.js'
import { messageOf, roundedPercent, updatePhaseTextOf } from '../display.js'

const SILENT_UPDATE_DELAY_MS = 1200

export function useUpdate({ toast }) {
  const { infoText, errorText } = toast
  const runtimeInfo = ref({ currentVersion: '', configured: false })
  const updateOffer = ref(null)
  const updateDialogOpen = ref(false)
  const checkingUpdate = ref(false)
  const installRunning = ref(false)
  const updateDownloaded = ref(0)
  const updateTotal = ref(null)
  const updatePhase = ref('checking')

  // Null while an installation runs without a known total: the bar is then indeterminate.
  const updatePercent = computed(() => {
    if (typeof updateTotal.value === 'number' && updateTotal.value !== 0) {
      return Math.min(100, roundedPercent(updateDownloaded.value, updateTotal.value))
    }
    return installRunning.value ? null : 0
  })
  // No width of its own while the bar is indeterminate: the stylesheet sizes the sliding segment.
  const updateBarStyle = computed(() => (updatePercent.value === null ? null : { width: `${updatePercent.value}%` }))
  const updatePhaseText = computed(() => updatePhaseTextOf(updatePhase.value, updatePercent.value))
  const updateTriggerText = computed(() => {
    if (checkingUpdate.value) return '正在检查…'
    if (updateOffer.value) return `更新到 ${updateOffer.value.version}`
    return '检查更新'
  })
  const installConfirmText = computed(() => (installRunning.value ? '正在更新…' : '立即安全更新'))
  // An offer without notes of its own still says what a release is.
  const releaseNotesText = computed(() => {
    if (!updateOffer.value) return ''
    return updateOffer.value.notes || '此版本包含功能改进与问题修复。'
  })

  async function loadRuntime() {
    runtimeInfo.value = await core.updateRuntime()
  }

  // Not cancelled when the page unmounts.
  function scheduleSilentCheck() {
    setTimeout(() => checkForUpdate(true), SILENT_UPDATE_DELAY_MS)
  }

  async function checkForUpdate(silent) {
    if (checkingUpdate.value || installRunning.value) return
    if (runtimeInfo.value.configured !== true) {
      if (!silent) errorText.value = '当前构建未配置在线更新，请安装正式发布版本'
      return
    }
    checkingUpdate.value = true
    if (!silent) {
      errorText.value = ''
      infoText.value = ''
    }
    try {
      const offer = await core.checkUpdate()
      updateOffer.value = offer ?? null
      if (offer) updateDialogOpen.value = true
      else if (!silent) infoText.value = `当前 ${runtimeInfo.value.currentVersion} 已是最新版`
    } catch (error) {
      if (!silent) errorText.value = messageOf(error)
    } finally {
      checkingUpdate.value = false
    }
  }

  // An installation in flight keeps the dialog: its progress is shown there.
  function closeUpdateDialog() {
    if (!installRunning.value) updateDialogOpen.value = false
  }

  // The core re-checks that the server still announces exactly this version; once the installer
  // starts the core ends the process, so the success message is seen only when the updater returns
  // without doing so.
  async function installOffer() {
    const offer = updateOffer.value
    if (!offer || installRunning.value) return
    installRunning.value = true
    updateDownloaded.value = 0
    updateTotal.value = null
    updatePhase.value = 'checking'
    errorText.value = ''
    try {
      await core.installUpdate(offer.version, applyUpdateEvent)
      infoText.value = '新版已安装，客户端正在重新启动'
    } catch (error) {
      errorText.value = messageOf(error)
      updateDialogOpen.value = false
    } finally {
      installRunning.value = false
    }
  }

  // One message of the installation's progress channel. Each download starts its own count; the
  // finished message fills in only the counts it carries, so null counts leave the bar where the
  // last known total put it.
  function applyUpdateEvent(message) {
    if (message === null || typeof message !== 'object') return
    if (message.event === 'phase') {
      updatePhase.value = message.phase
      if (message.phase === 'downloading') {
        updateDownloaded.value = 0
        updateTotal.value = null
      }
    } else if (message.event === 'progress') {
      updateDownloaded.value = message.downloaded
      updateTotal.value = message.total ?? null
    } else {
      updateDownloaded.value = message.downloaded ?? updateTotal.value ?? updateDownloaded.value
      updateTotal.value = message.fullSize ?? updateTotal.value
    }
  }

  return {
    updateOffer,
    updateDialogOpen,
    checkingUpdate,
    installRunning,
    updateDownloaded,
    updateTotal,
    updatePhase,
    updatePercent,
    updatePhaseText,
    updateTriggerText,
    updateBarStyle,
    installConfirmText,
    releaseNotesText,
    loadRuntime,
    scheduleSilentCheck,
    checkForUpdate,
    closeUpdateDialog,
    installOffer,
  }
}
