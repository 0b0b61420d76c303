# Development values of the build-time settings. They belong to the stand-in service in this folder,
# which reads the same engine values from dev_settings.json and is told its port when it starts;
# production values are never committed.
# The stand-in serves the API and the updates on one port: the build folder's own where the build
# chose one (TOLVAREN_DEV_SERVICE_PORT), else 47443.
if(NOT TOLVAREN_DEV_SERVICE_PORT)
  set(TOLVAREN_DEV_SERVICE_PORT 47443)
endif()
set(TOLVAREN_DEV_SERVICE_BASE_URL "https://localhost:${TOLVAREN_DEV_SERVICE_PORT}")
set(TOLVAREN_DEV_UPDATE_HOST "localhost:${TOLVAREN_DEV_SERVICE_PORT}")
set(TOLVAREN_DEV_ENGINE_CONSTANT "6b3f1c9e2a7d4058b1e6c3a9f0d24e7c5a8b1f3e6d9c0a2b4e7f1c3d5a8b0e2f")
set(TOLVAREN_DEV_ENGINE_MASK_SALT "tlv-mask-1")
set(TOLVAREN_DEV_ENGINE_MASK_INFO_PREFIX "tolvaren:engine-mask:v")
set(TOLVAREN_DEV_ITEM_PAGE_HOST "item.taobao.com")
