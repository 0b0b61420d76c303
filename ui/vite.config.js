import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The shell embeds exactly three files: index.html, one script and one stylesheet. Everything the
// page needs is bundled into them; nothing is inlined as a data URL and no chunk is split off.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
})
