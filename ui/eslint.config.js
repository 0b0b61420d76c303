// The page's lint: ESLint's recommended JavaScript rules and eslint-plugin-vue's recommended rules
// for Vue 3, over the page's sources, its tests and its build configuration. It runs with the page
// tests and must pass without warnings.
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    // These two would move an element's text onto lines of its own, and the template compiler keeps
    // a space where such a line ends: the shown texts ("42%", the toast, the counters) would gain
    // spaces that the page and its readers compare exactly.
    rules: {
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
    },
  },
  {
    files: ['src/**/*.{js,vue}'],
    languageOptions: { globals: { ...globals.browser } },
  },
  {
    files: ['tests/**/*.js', '*.config.js'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
]
