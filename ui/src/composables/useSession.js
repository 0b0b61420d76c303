// The session as the core reports it: the last `ClientSnapshot` and what the page derives from it,
// and the user's own sign-in and sign-out with the Key field and the remember choice.
//
// A snapshot event can overtake the reply of a command whose snapshot was read before that change
// (the channel coming online just after a sign-in): a reply's snapshot is taken only when no event
// arrived meanwhile. When the core signs the user out on its own (session expiry), only the snapshot
// changes; the jobs and the link field stay until the next sign-in replaces them.
import { computed, ref } from 'vue'
import { core } from '../commands.js'
import { phaseClassOf, phaseTextOf, serviceTextOf, trimWhiteSpace } from '../display.js'

// What signing in and out does to the rest of the page: `afterSignIn` loads the account's jobs (a
// failure there is the sign-in's error), `beforeSignOut` closes what only a signed-in user can have
// open, `afterSignOut` forgets what the user had on the page.
export function useSession({ toast, busy, runBusy, afterSignIn, beforeSignOut, afterSignOut }) {
  const { infoText, errorText } = toast
  const keyText = ref('')
  const rememberChoice = ref(true)
  const snapshotState = ref({
    authenticated: false,
    connectionPhase: 'OFFLINE',
    clientInstanceId: '',
    service: { available: false, status: 'UNKNOWN' },
  })

  const service = computed(() => snapshotState.value.service ?? {})
  const signedIn = computed(() => snapshotState.value.authenticated === true)
  const online = computed(() => signedIn.value && snapshotState.value.connectionPhase === 'ONLINE')
  const phaseText = computed(() => phaseTextOf(snapshotState.value.connectionPhase))
  const phaseClass = computed(() => phaseClassOf(snapshotState.value.connectionPhase))
  const serviceText = computed(() => serviceTextOf(service.value))
  const serviceHintText = computed(() =>
    service.value.available === true ? '可以提交新任务' : '实时通道保持，暂不接收新任务',
  )
  // Empty until the core's first snapshot brings the client instance ID.
  const instanceText = computed(() => snapshotState.value.clientInstanceId || '等待初始化')
  const signInLabel = computed(() => (busy.value ? '正在验证…' : '验证并连接'))
  // Absent, 0, negative or fractional: no limit is known yet, and nothing can be submitted.
  const itemLimit = computed(() => {
    const limit = service.value.maxItemsPerClientRequest
    return Number.isInteger(limit) && limit > 0 ? limit : null
  })

  let snapshotEvents = 0

  async function answeredSnapshot(call) {
    const before = snapshotEvents
    const snapshot = await call()
    if (snapshot && snapshotEvents === before) snapshotState.value = snapshot
    return snapshot
  }

  function applySnapshotEvent(snapshot) {
    snapshotEvents += 1
    snapshotState.value = snapshot
  }

  // Start-up: the core's state, then, when nobody is signed in, the Key Windows remembers. The
  // caller holds `busy` around the remembered sign-in and reports a failure.
  async function bootstrap() {
    await answeredSnapshot(() => core.bootstrap())
  }

  async function signInRemembered() {
    const remembered = await answeredSnapshot(() => core.loginRemembered())
    if (remembered) infoText.value = '已使用 Windows 中保存的 Key 自动登录'
  }

  async function signIn() {
    errorText.value = ''
    infoText.value = ''
    const apiKey = trimWhiteSpace(keyText.value)
    if (apiKey === '') {
      errorText.value = '请输入 Key'
      return
    }
    await runBusy(async () => {
      await answeredSnapshot(() => core.login(apiKey, rememberChoice.value))
      keyText.value = ''
      await afterSignIn()
      infoText.value = rememberChoice.value
        ? '登录成功，Key 已安全保存，正在建立实时通道'
        : '登录成功，正在建立实时通道'
    })
  }

  async function signOut() {
    errorText.value = ''
    beforeSignOut()
    await runBusy(async () => {
      await answeredSnapshot(() => core.logout())
      afterSignOut()
      rememberChoice.value = false
    })
  }

  return {
    keyText,
    rememberChoice,
    snapshotState,
    service,
    signedIn,
    online,
    phaseText,
    phaseClass,
    serviceText,
    serviceHintText,
    instanceText,
    signInLabel,
    itemLimit,
    applySnapshotEvent,
    bootstrap,
    signInRemembered,
    signIn,
    signOut,
  }
}
