// The cloud service's answers as the native side gives them, for the stand-in: a catalogue of
// three filters, news, a support conversation with one staff answer, and quiet commands.
export function catalogEntry(over = {}) {
  return { id: 'f1', name: 'Warm', version: 1, description: '', category: '', needs: [], missing: [], update: false, ...over };
}

export function cloudAnswers(over = {}) {
  return {
    cloud_status: { device_error: null, can_undo: false },
    vesko_filters: [
      catalogEntry({ id: 'warm', name: 'Warm', description: 'Round and close', category: 'Voice' }),
      catalogEntry({ id: 'radio', name: 'Radio', category: 'Music', missing: ['Qvt EQ'] }),
      catalogEntry({ id: 'clean', name: 'Clean', update: true }),
    ],
    vesko_filters_fetch: { files: 0, applied: null },
    vesko_filter_apply: null, vesko_filter_undo: null,
    support_list: [{ id: 1, at: 1767600000, vesko: false, text: 'Hello' }, { id: 2, at: 1767600100, vesko: true, text: 'Hi, how can we help?' }],
    support_send: null,
    vesko_news: [{ id: 'n1', en: 'New filters are out', ar: 'فلاتر جديدة' }],
    publisher_pair: null, publisher_send: null,
    ...over,
  };
}
