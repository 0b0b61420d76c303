// Page tests: the real component, compiled by the page's own Vite configuration, in a simulated
// document, against the stand-in core of fake-core.js.
import { fileURLToPath } from 'node:url'
import { defineConfig, mergeConfig } from 'vitest/config'
import viteConfig from '../vite.config.js'

export default mergeConfig(
  viteConfig,
  defineConfig({
    root: fileURLToPath(new URL('..', import.meta.url)),
    test: {
      environment: 'happy-dom',
      pool: 'threads',
      // Every test mounts a fresh App against a freshly reset fake core, so the files can share one
      // worker and one compiled App instead of paying for an environment each.
      isolate: false,
      fileParallelism: false,
      include: ['tests/**/*.test.js'],
      restoreMocks: true,
    },
  }),
)
