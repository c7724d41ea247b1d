// Language layer: English and Arabic texts, direction. It runs in the document's head, before
// the body exists and before every other script, so that the first paint is already in the chosen
// language and direction.
// Takes: nothing from the other scripts (it runs first, in the head).
// Gives: page-wide translateText, pageLanguage and setLanguage.
'use strict';
// One block, so that its names stay out of the page's global scope (a classic script's block-level
// declarations are the block's own in strict code).
{
  const root = document.documentElement;
  let stored = null;
  try {
    stored = window.localStorage.getItem('quorvel.lang');
  } catch (e) {
    stored = null;
  }
  const lang = stored === 'ar' ? 'ar' : 'en';
  root.setAttribute('lang', lang);
  root.setAttribute('dir', lang === 'ar' ? 'rtl' : 'ltr');
  window.pageLanguage = lang;
  window.setLanguage = (code) => {
    if (code === lang) return;
    try {
      window.localStorage.setItem('quorvel.lang', String(code));
    } catch (e) {
      return;
    }
    window.location.reload();
  };

  const whenParsed = (f) => {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', f, { once: true });
    else f();
  };
  // Every language button offers the other language.
  whenParsed(() => {
    for (const b of document.querySelectorAll('.lang-btn')) {
      b.textContent = lang === 'ar' ? 'English' : 'العربية';
      b.addEventListener('click', () => window.setLanguage(lang === 'ar' ? 'en' : 'ar'));
    }
  });

  window.translateText = (text) => text;

  // The exact table: each English text as the page shows it (trimmed) and its Arabic. Every
  // Arabic text must come back unchanged through the translator: no row or pattern may take it
  // further.
  const AR = new Map([
    ["VESKO DUO", "VESKO DUO"],
    ["Choose another mixer", "اختر مكسر آخر"],
    ["Choose your mixer", "اختر المكسر"],
    ["Stopped", "متوقف"],
    ["Stopped (error)", "متوقف (خطأ)"],
    ["CPU", "المعالج"],
    ["Latency", "التأخير"],
    ["Glitches", "التقطيع"],
    ["Mic", "المايك"],
    ["Mixer", "المكسر"],
    ["Configure", "الإعداد"],
    ["Effects", "المؤثرات"],
    ["Sampler", "السامبلر"],
    ["Lighting", "الإضاءة"],
    ["Routing", "التوجيه"],
    ["Filters", "الفلاتر"],
    ["System", "النظام"],
    ["Update", "التحديث"],
    ["Open", "فتح"],
    ["Coming soon", "قريبًا"],
    ["Your filters", "فلاترك"],
    ["Connected: Chat Mic gets your filtered voice", "متصل: مايك الدردشة يستقبل صوتك بالفلاتر"],
    ["Chat Mic gets your voice without filters", "مايك الدردشة يستقبل صوتك بدون فلاتر"],
    ["VESKO DUO controls the mixer and runs your own VST3 filters on its microphone.", "VESKO DUO يتحكم بالمكسر ويشغّل فلاترك من نوع VST3 على المايك."],
    ["GoXLR is a trademark of TC-Helicon / Music Tribe, Vedare of Corsair, RØDECaster of RØDE. Names are used only to say which hardware works with VESKO DUO; VESKO DUO is not affiliated with them. Product photos belong to their makers.", "GoXLR علامة تجارية لـ TC-Helicon / Music Tribe، وVedare لـ Corsair، وRØDECaster لـ RØDE. الأسماء مذكورة فقط لبيان الأجهزة التي تعمل مع VESKO DUO، وVESKO DUO غير تابع لهم. صور المنتجات ملك لأصحابها."],
    ["Not connected", "غير متصل"],
    ["Connected", "متصل"],
    ["Searching…", "جارٍ البحث…"],
    ["Connecting to the GoXLR…", "جارٍ الاتصال بالـ GoXLR…"],
    ["Looking for the GoXLR. Check the USB cable and power.", "جارٍ البحث عن الـ GoXLR. تأكد من كيبل USB والكهرباء."],
    ["The official GoXLR driver (TC-Helicon) is not installed, so VESKO DUO cannot reach the mixer.", "تعريف GoXLR الرسمي (TC-Helicon) غير مثبّت، فما يقدر VESKO DUO يوصل للمكسر."],
    ["Last set by VESKO DUO", "آخر ضبط من VESKO DUO"],
    ["Written to the GoXLR", "انكتب في الـ GoXLR"],
    ["GoXLR microphone", "مايك الـ GoXLR"],
    ["Type", "النوع"],
    ["Dynamic (XLR)", "دايناميك (XLR)"],
    ["Condenser (XLR, +48V)", "مكثّف (XLR، \u200e+48V)"],
    ["Jack (3.5 mm)", "جاك (3.5 مم)"],
    ["Enable +48V", "تشغيل \u200e+48V"],
    ["+48V phantom power can damage ribbon microphones and badly wired cables.", "طاقة الفانتوم \u200e+48V ممكن تتلف مايكات الريبون والكيابل الموصولة غلط."],
    ["Cancel", "إلغاء"],
    ["Level", "المستوى"],
    ["Gain", "الكسب"],
    ["After filters", "بعد الفلاتر"],
    ["Microphone level read from the GoXLR", "مستوى المايك المقروء من الـ GoXLR"],
    ["Filtered voice on the GoXLR", "الصوت المفلتر على الـ GoXLR"],
    [": Chat Mic and Stream Mix get your voice after your filters", ": مايك الدردشة ومزيج البث يستقبلون صوتك بعد فلاترك"],
    ["RU Zudez", "التركيز الذكي"],
    ["Only your voice: claps, table knocks, keys and room noise are removed before your filters", "صوتك بس: التصفيق وطرق الطاولة والكيبورد وضجة الغرفة تنشال قبل فلاترك"],
    [": only your voice (claps, knocks, keys removed)", ": صوتك بس (بدون تصفيق وطرق وكيبورد)"],
    [": only your voice. Claps, table knocks, keys and room noise are removed before your filters", ": صوتك بس. التصفيق وطرق الطاولة والكيبورد وضجة الغرفة تنشال قبل فلاترك"],
    ["on, adds 30 ms", "يعمل، يضيف 30 مللي ثانية"],
    ["Switching on…", "جارٍ التفعيل…"],
    ["Switching off…", "جارٍ الإيقاف…"],
    ["Off: Chat Mic and Stream Mix carry the raw mic.", "متوقف: مايك الدردشة ومزيج البث ينقلون المايك الخام."],
    ["On: Chat Mic and Stream Mix carry your filtered voice.", "يعمل: مايك الدردشة ومزيج البث ينقلون صوتك المفلتر."],
    ["The GoXLR routing changed (power cycle or another app). Switch off and on again.", "توجيه الـ GoXLR تغيّر (إعادة تشغيل أو برنامج ثاني). طفّه وشغّله مرة ثانية."],
    ["Connect the GoXLR first.", "وصّل الـ GoXLR أول."],
    ["Send this channel into my mic", "أرسل هذي القناة إلى مايكي"],
    ["Filters for this channel into my mic", "فلاتر هذي القناة إلى مايكي"],
    ["Send to my mic", "أرسل إلى مايكي"],
    ["Into the mic", "إلى المايك"],
    ["Discord and the stream hear this channel through your mic, with these filters. You still hear it as before.", "الدسكورد والبث يسمعون هذي القناة من مايكك بهذي الفلاتر. وأنت تسمعها مثل قبل."],
    ["Plays while VESKO DUO runs.", "تشتغل ما دام VESKO DUO شغّال."],
    ["Filters on my mic is off, so this goes to VESKO DUO's output, not to Discord.", "«الفلاتر على مايكي» متوقفة، فهذا يروح لإخراج VESKO DUO مو للدسكورد."],
    ["No filters: the channel goes in as it is.", "بدون فلاتر: القناة تدخل مثل ما هي."],
    ["The effect is added on top: the channel stays at full level, the slider sets how much effect.", "المؤثر ينضاف فوقها: القناة تبقى بكامل مستواها، والمنزلق يحدد كمية المؤثر."],
    ["Effect ▾", "المؤثر ▾"],
    ["Effect", "المؤثر"],
    ["Isolation", "العزل"],
    ["Not running", "غير شغّال"],
    ["Start the program to move it", "شغّل البرنامج عشان تنقله"],
    ["Mute", "كتم"],
    ["Muted", "مكتوم"],
    ["No filters: the GoXLR sends the channel to Chat Mic as you hear it.", "بدون فلاتر: الـ GoXLR يرسل القناة لمايك الدردشة مثل ما تسمعها."],
    ["The echo is added on this channel itself: its sound stays as it is, at this fader's level, with only the echo on top. You, Discord and the stream hear the same.", "الصدى ينضاف على القناة نفسها: صوتها يبقى مثل ما هو، بمستوى هذا الفيدر، والصدى بس فوقه. أنت والدسكورد والبث تسمعون نفس الشي."],
    ["Straight from the GoXLR to Chat Mic: Discord hears exactly what you hear, at this fader's level, with no delay.", "مباشرة من الـ GoXLR لمايك الدردشة: الدسكورد يسمع بالضبط اللي تسمعه، بمستوى هذا الفيدر، وبدون تأخير."],
    ["Level trim", "ضبط المستوى"],
    ["Discord and the stream hear this channel through your mic, with these filters.", "الدسكورد والبث يسمعون هذي القناة من مايكك بهذي الفلاتر."],
    ["You hear this channel without its filters: no GoXLR channel goes only to your headphones (System, Chat or Game without Stream Mix and Chat Mic).", "تسمع هذي القناة بدون فلاترها: ما فيه قناة في الـ GoXLR تروح لسماعتك بس (النظام أو الدردشة أو اللعبة بدون مزيج البث ومايك الدردشة)."],
    ["Remove", "إزالة"],
    ["Error", "خطأ"],
    ["Start with Windows", "التشغيل مع ويندوز"],
    ["Opens in the tray when you sign in to Windows. X and minimize keep VESKO DUO running in the tray; quit from the tray icon.", "يفتح في شريط المهام لما تسجّل دخولك في ويندوز. زر X والتصغير يخلون VESKO DUO شغّال في الشريط؛ وللخروج استخدم أيقونته في الشريط."],
    ["Your mic", "مايكك"],
    ["Filters on my mic", "الفلاتر على مايكي"],
    ["Discord, the stream and recordings hear your voice through your filters.", "الدسكورد والبث والتسجيلات يسمعون صوتك من خلال فلاترك."],
    ["With filters", "بالفلاتر"],
    ["Hear myself", "أسمع صوتي"],
    ["Plays on", "يشتغل على"],
    ["More mic settings", "إعدادات مايك أكثر"],
    ["GoXLR headphone jack", "منفذ السماعة في الـ GoXLR"],
    ["VESKO DUO is stopped, so Chat Mic and Stream Mix get no voice. Press Start on this page.", "VESKO DUO متوقف، فمايك الدردشة ومزيج البث ما يوصلهم صوت. اضغط «تشغيل» في هذي الصفحة."],
    ["Apps on this channel", "البرامج على هذي القناة"],
    ["This channel has no Windows output", "هذي القناة ما لها إخراج في ويندوز"],
    ["Programs that have played sound. Switch one on to play it on this channel; Windows remembers it.", "البرامج اللي شغّلت صوت. فعّل واحد عشان يشتغل على هذي القناة؛ ويندوز يتذكره."],
    ["No program has played sound yet. Play something, then open this again.", "ما فيه برنامج شغّل صوت للحين. شغّل شي، وبعدين افتح هذا مرة ثانية."],
    ["inside the GoXLR", "داخل الـ GoXLR"],
    ["All off (raw mic)", "الكل متوقف (مايك خام)"],
    ["Noise gate off, compressor 1:1, EQ flat, de-esser 0, inside the GoXLR", "بوابة الضجيج متوقفة، الضاغط 1:1، المعادل مستوي، مزيل الصفير 0، داخل الـ GoXLR"],
    ["Noise gate", "بوابة الضجيج"],
    ["Threshold", "العتبة"],
    ["Attenuation", "التخفيض"],
    ["Compressor", "الضاغط"],
    ["Ratio", "النسبة"],
    ["Make-up", "التعويض"],
    ["De-esser", "مزيل الصفير"],
    ["Amount", "الكمية"],
    ["Equaliser", "المعادل"],
    ["All off, last set by VESKO DUO (a GoXLR power cycle or the GoXLR app sets it again).", "الكل متوقف، آخر ضبط من VESKO DUO (إعادة تشغيل الـ GoXLR أو برنامجه يرجّعها)."],
    ["Last set by VESKO DUO. Changes go straight to the GoXLR's working memory.", "آخر ضبط من VESKO DUO. التغييرات تروح مباشرة لذاكرة الـ GoXLR المؤقتة."],
    ["The GoXLR can't report these, so they show neutral until you set them. Changing one writes all of them.", "الـ GoXLR ما يقدر يبلّغ عنها، فتظهر محايدة لين تضبطها. تغيير وحدة يكتبها كلها."],
    ["Signal", "الإشارة"],
    ["mic → your filters → output", "المايك ← فلاترك ← الإخراج"],
    ["→", "←"],
    ["Input", "الإدخال"],
    ["Output", "الإخراج"],
    ["Input gain", "كسب الإدخال"],
    ["Your filtered voice isn't on Chat Mic yet. VESKO DUO puts it there by itself.", "صوتك المفلتر مو على مايك الدردشة للحين. VESKO DUO يحطه هناك بنفسه."],
    ["My voice level", "مستوى صوتي"],
    ["How loud Discord, the stream and recordings hear you, after your filters. Loud words are held below clipping.", "قد إيش يسمعك الدسكورد والبث والتسجيلات بعد فلاترك. الكلمات العالية تنمسك تحت حد التشويه."],
    ["Level into your filters", "المستوى الداخل لفلاترك"],
    ["Mute output", "كتم الإخراج"],
    ["Isolation on", "العزل يعمل"],
    ["No channel", "بدون قناة"],
    ["Choose a filter", "اختر فلتر"],
    ["Programs that have played sound. Switch one on to move it to this channel (it leaves any other); switch it off to put it on no channel. Windows remembers it.", "البرامج اللي شغّلت صوت. فعّل واحد عشان تنقله لهذي القناة (يطلع من أي قناة ثانية)؛ وطفّه عشان ما يكون على أي قناة. ويندوز يتذكره."],
    ["Isolation off", "العزل متوقف"],
    ["Start", "تشغيل"],
    ["Stop", "إيقاف"],
    ["Starting…", "جارٍ التشغيل…"],
    ["In", "دخول"],
    ["Out", "خروج"],
    ["After your filters, before output gain and mute", "بعد فلاترك، قبل كسب الإخراج والكتم"],
    ["Chain", "السلسلة"],
    ["Add filter", "إضافة فلتر"],
    ["Adding…", "جارٍ الإضافة…"],
    ["Filters folder", "مجلد الفلاتر"],
    ["Open folder", "فتح المجلد"],
    ["Change…", "تغيير…"],
    ["Change path", "تغيير المسار"],
    ["Minimize", "تصغير"],
    ["Maximize", "تكبير"],
    ["Restore", "استعادة"],
    ["Close", "إغلاق"],
    ["Rescan", "إعادة الفحص"],
    ["VESKO DUO's audio isn't running: Discord gets your raw mic until it is.", "صوت VESKO DUO مو شغّال: الدسكورد يستقبل مايكك الخام لين يشتغل."],
    ["Waiting for the devices…", "بانتظار الأجهزة…"],
    ["Strength", "القوة"],
    ["How much of the noise, claps and knocks is removed. 100% = all of it", "قد إيش ينشال من الضجيج والتصفيق والطرق. 100% = كله"],
    ["Mic (before filters)", "المايك (قبل الفلاتر)"],
    ["What the GoXLR hears: room noise shows here even when you are silent", "اللي يسمعه الـ GoXLR: ضجة الغرفة تبان هنا حتى وأنت ساكت"],
    ["What Discord and the stream get; the gate keeps it at -∞ while you are silent", "اللي يوصل للدسكورد والبث؛ البوابة تخليه على -∞ وأنت ساكت"],
    ["Backup", "النسخ الاحتياطي"],
    ["Not backed up yet", "ما انحفظت نسخة للحين"],
    ["Back up now", "انسخ الحين"],
    ["Restore…", "استعادة…"],
    ["Not now", "مو الحين"],
    ["Backing up…", "جارٍ النسخ…"],
    ["Restoring…", "جارٍ الاستعادة…"],
    ["No VESKO DUO backup in that folder.", "ما فيه نسخة VESKO DUO في هذا المجلد."],
    ["Backup restored. Your filters and their settings are back.", "انستعادت النسخة. فلاترك وإعداداتها رجعت."],
    ["Your filters, their settings and the channels' filters. Keep it on a drive other than C: and it comes back after formatting Windows; VESKO DUO finds it by itself.", "فلاترك وإعداداتها وفلاتر القنوات. خلها على قرص غير C: وترجع لك بعد فرمتة ويندوز؛ VESKO DUO يلقاها بنفسه."],
    ["Where to keep the filters backup (best on a drive other than C:)", "وين تحفظ نسخة الفلاتر (الأفضل على قرص غير C:)"],
    ["Choose the VESKO DUO Backup folder", "اختر مجلد VESKO DUO Backup"],
    ["Put new .vst3 filters here, then press Rescan", "حط فلاتر \u200e.vst3 الجديدة هنا، وبعدين اضغط «إعادة الفحص»"],
    ["filters in your folder", "فلتر في مجلدك"],
    ["No filters found. Add .vst3 files, then Rescan", "ما لقينا فلاتر. أضف ملفات \u200e.vst3 وبعدين «إعادة الفحص»"],
    ["Folder missing. Open folder", "المجلد غير موجود. افتح المجلد"],
    ["No filters: your voice passes through unchanged. Add your filters with", "بدون فلاتر: صوتك يمر بدون تغيير. أضف فلاترك من"],
    ["Bypass", "تجاوز"],
    ["On", "تشغيل"],
    ["Off", "إيقاف"],
    ["Filter on or off", "تشغيل الفلتر أو إيقافه"],
    ["Move up", "تحريك لفوق"],
    ["Move down", "تحريك لتحت"],
    ["Remove from the rack", "إزالة من السلسلة"],
    ["This filter did not load", "هذا الفلتر ما انحمّل"],
    ["Open the filter's window", "افتح نافذة الفلتر"],
    ["Scanning. Each filter is tested in its own process…", "جارٍ الفحص. كل فلتر ينفحص في عملية مستقلة…"],
    ["Choose your filters folder (VST3)", "اختر مجلد فلاترك (VST3)"],
    [" (the filter silences it)", " (الفلتر يكتمه)"],
    ["Volumes", "مستويات الصوت"],
    ["A to D = on a fader", "من A إلى D = على فيدر"],
    ["Volume", "مستوى الصوت"],
    ["Faders", "الفيدرات"],
    ["channel and mute button", "القناة وزر الكتم"],
    ["Channel", "القناة"],
    ["Mute button", "زر الكتم"],
    ["Mic mute (cough) button", "زر كتم المايك (الكحة)"],
    ["When pressed", "عند الضغط"],
    ["Hold to mute", "اضغط مطولًا للكتم"],
    ["Press to mute / unmute", "اضغط للكتم / فك الكتم"],
    ["Hold to talk (muted otherwise)", "اضغط مطولًا للكلام (مكتوم غير كذا)"],
    ["Hold to talk", "اضغط مطولًا للكلام"],
    ["Button behaviour is VESKO DUO's: it is saved on this PC and works while VESKO DUO runs. The fader channel is written to the GoXLR's working memory.", "سلوك الأزرار من VESKO DUO: ينحفظ على هذا الجهاز ويشتغل ما دام VESKO DUO شغّال. قناة الفيدر تنكتب في ذاكرة الـ GoXLR المؤقتة."],
    ["Hear yourself", "اسمع نفسك"],
    ["My voice with filters, in", "صوتي بالفلاتر، في"],
    ["Raw mic in the GoXLR headphone jack", "المايك الخام في منفذ سماعة الـ GoXLR"],
    ["This is already the output: your voice plays there.", "هذا هو الإخراج أصلًا: صوتك يشتغل هناك."],
    ["Playing now, after your filters.", "يشتغل الحين، بعد فلاترك."],
    ["Line In", "إدخال الخط"],
    ["Console", "الكونسول"],
    ["Game", "اللعبة"],
    ["Chat", "الدردشة"],
    ["Sample", "العينات"],
    ["Samples", "العينات"],
    ["Music", "الموسيقى"],
    ["Headphones", "السماعة"],
    ["Mic Monitor", "مراقبة المايك"],
    ["MicMonitor", "مراقبة المايك"],
    ["LineIn", "إدخال الخط"],
    ["LineOut", "إخراج الخط"],
    ["BroadcastMix", "مزيج البث"],
    ["ChatMic", "مايك الدردشة"],
    ["Line Out", "إخراج الخط"],
    ["Stream Mix", "مزيج البث"],
    ["Chat Mic", "مايك الدردشة"],
    ["MUTE", "كتم"],
    ["MUTED", "مكتوم"],
    ["Voice effects", "مؤثرات الصوت"],
    ["Gender range", "مدى النبرة"],
    ["Narrow", "ضيّق"],
    ["Medium", "متوسط"],
    ["Wide", "واسع"],
    ["Megaphone", "ميغافون"],
    ["Radio / megaphone voice", "صوت راديو / ميغافون"],
    ["Robot", "روبوت"],
    ["Vocoder voice", "صوت فوكودر"],
    ["Hardtune", "هاردتيون"],
    ["Pitch-corrected voice", "صوت مصحّح الطبقة"],
    ["Pitch", "الطبقة"],
    ["Gender", "النبرة"],
    ["Reverb", "الريفيرب"],
    ["Echo", "الصدى"],
    ["Voice higher or lower", "صوت أعلى أو أوطى"],
    ["Deeper or lighter voice", "صوت أعمق أو أخف"],
    ["Room around the voice", "الغرفة حول الصوت"],
    ["Repeats of the voice", "تكرار الصوت"],
    ["This GoXLR model has no voice effects.", "هذا الموديل من الـ GoXLR ما فيه مؤثرات صوت."],
    ["Effects on, last set by VESKO DUO.", "المؤثرات تعمل، آخر ضبط من VESKO DUO."],
    ["Effects off, last set by VESKO DUO.", "المؤثرات متوقفة، آخر ضبط من VESKO DUO."],
    ["Not set by VESKO DUO yet: the GoXLR keeps what was last set on it. Press FX or an effect to take over.", "ما ضبطها VESKO DUO للحين: الـ GoXLR يحتفظ بآخر شي انضبط عليه. اضغط FX أو أي مؤثر عشان تتحكم فيها."],
    ["The sound of each effect (reverb style, robot voice…) is the one stored in the GoXLR. VESKO DUO switches them and sets how much of each the knobs give. The hardware knobs and buttons work too. Working memory only.", "صوت كل مؤثر (نوع الريفيرب، صوت الروبوت…) هو المحفوظ في الـ GoXLR. VESKO DUO يشغّلها ويطفيها ويحدد قد إيش تعطي المقابض من كل واحد. مقابض الجهاز وأزراره تشتغل بعد. الذاكرة المؤقتة بس."],
    ["Pads", "الأزرار"],
    ["Bank A", "البنك A"],
    ["Bank B", "البنك B"],
    ["Bank C", "البنك C"],
    ["Play on", "شغّل على"],
    ["Stop all", "إيقاف الكل"],
    ["Stop every sound", "أوقف كل الأصوات"],
    ["Same as CLEAR on the GoXLR", "مثل زر CLEAR في الـ GoXLR"],
    ["Sounds folder", "مجلد الأصوات"],
    ["Top left", "أعلى اليسار"],
    ["Top right", "أعلى اليمين"],
    ["Bottom left", "أسفل اليسار"],
    ["Bottom right", "أسفل اليمين"],
    ["Play / stop", "تشغيل / إيقاف"],
    ["Choose…", "اختر…"],
    ["Empty this pad", "فرّغ هذا الزر"],
    ["Empty", "فارغ"],
    ["Empty pad. Choose a sound in Sampler below", "زر فارغ. اختر صوت من السامبلر تحت"],
    ["Loading…", "جارٍ التحميل…"],
    ["Audio", "ملفات الصوت"],
    ["(first 2:00 only)", "(أول 2:00 فقط)"],
    ["(not found)", "(غير موجود)"],
    ["Mic mute (cough). Hold the hardware button to mute.", "كتم المايك (الكحة). اضغط زر الجهاز مطولًا للكتم."],
    ["Bleep (not active in VESKO DUO yet)", "الصافرة (غير مفعّلة في VESKO DUO للحين)"],
    ["White", "أبيض"],
    ["Sunset", "الغروب"],
    ["Forest", "الغابة"],
    ["Royal gold", "الذهبي الملكي"],
    ["Ice", "الثلج"],
    ["Ruby", "الياقوت"],
    ["Neon", "النيون"],
    ["Ocean", "المحيط"],
    ["Rose", "الورد"],
    ["Amethyst", "الجمشت"],
    ["Lava", "الحمم"],
    ["Aurora", "الشفق"],
    ["Midnight", "منتصف الليل"],
    ["Apply to GoXLR", "طبّق على الـ GoXLR"],
    ["Buttons", "الأزرار"],
    ["top / bottom", "فوق / تحت"],
    ["lit / idle", "مضاء / خامل"],
    ["Knobs", "المقابض"],
    ["Accent", "اللون المميز"],
    ["Pick a part (or its light in the picture at the top), then a colour on the wheel. The picture shows the colours as you pick them. Apply writes every colour to the GoXLR (working memory); it can't report its current colours, so they're all replaced. Mute buttons light while muted; the sampler lights the active bank and pads that have a sound.", "اختر جزء (أو ضوءه في الصورة فوق)، وبعدين لون من العجلة. الصورة تعرض الألوان وأنت تختارها. «تطبيق» يكتب كل الألوان في الـ GoXLR (الذاكرة المؤقتة)؛ ما يقدر يبلّغ عن ألوانه الحالية، فكلها تنستبدل. أزرار الكتم تضيء وهي مكتومة؛ والسامبلر يضيء البنك النشط والأزرار اللي فيها صوت."],
    ["click a tile to send an input to an output", "اضغط مربع عشان ترسل إدخال إلى إخراج"],
    ["Routing is written to the GoXLR's working memory. Mutes, mic settings and routing can't be read back from the GoXLR; they show what VESKO DUO last set.", "التوجيه ينكتب في ذاكرة الـ GoXLR المؤقتة. الكتم وإعدادات المايك والتوجيه ما تنقرأ من الـ GoXLR؛ تعرض آخر شي ضبطه VESKO DUO."],
    ["About", "حول البرنامج"],
    ["Version", "الإصدار"],
    ["Data folder", "مجلد البيانات"],
    ["GoXLR activity", "نشاط الـ GoXLR"],
    ["Check again", "افحص مرة ثانية"],
    ["VESKO DUO never changes the GoXLR firmware. It installs the official GoXLR driver only when it is missing, with your approval. Settings it writes go to the mixer's working memory.", "VESKO DUO ما يغيّر البرنامج الثابت للـ GoXLR أبدًا. يثبّت تعريف GoXLR الرسمي بس إذا كان ناقص وبموافقتك. الإعدادات اللي يكتبها تروح لذاكرة المكسر المؤقتة."],
    ["Put the filtered-voice routing back", "رجّع توجيه الصوت المفلتر"],
    ["Mic → Sampler carries your voice to VESKO DUO, so it stays on (off = nobody hears you). To stop hearing yourself, VESKO DUO turned off what plays your voice in your headphones instead: Samples → Headphones, Mic → Headphones and Hear myself.", "المايك ← السامبلر ينقل صوتك إلى VESKO DUO، فيبقى شغّال (إيقافه = محد يسمعك). عشان توقف سماع صوتك، VESKO DUO طفّى اللي يشغّل صوتك في سماعتك بداله: العينات ← السماعة، والمايك ← السماعة، و«أسمع صوتي»."],
    ["The GoXLR routing changed (power cycle or another app), so your voice may not reach Discord.", "توجيه الـ GoXLR تغيّر (إعادة تشغيل أو برنامج ثاني)، فممكن صوتك ما يوصل للدسكورد."],
    ["Mic → Sampler is off, so your voice reaches nobody (not VESKO DUO, not Discord). To stop hearing yourself, use Hear myself instead.", "المايك ← السامبلر متوقف، فصوتك ما يوصل لأحد (لا VESKO DUO ولا الدسكورد). عشان توقف سماع صوتك، استخدم «أسمع صوتي» بداله."],
    ["Which control this slider moves", "أي تحكم يحرّكه هذا المنزلق"],
    ["Mic gain", "كسب المايك"],
    ["Recommended 42 to 62 dB", "المستحسن من 42 إلى \u206662 dB\u2069"],
    ["Low: recommended 42 to 62 dB", "منخفض: المستحسن من 42 إلى \u206662 dB\u2069"],
    ["High: recommended 42 to 62 dB", "مرتفع: المستحسن من 42 إلى \u206662 dB\u2069"],
    ["VST3 path", "مسار VST3"],
    ["VST2 path", "مسار VST2"],
    ["VST2 filters (.dll) in this folder are read on Rescan", "فلاتر VST2 (\u200e.dll) في هذا المجلد تنقرأ عند «إعادة الفحص»"],
    ["Folder missing", "المجلد غير موجود"],
    ["Choose your VST2 folder", "اختر مجلد VST2"],
    ["Brightness", "السطوع"],
    ["Colour code", "رمز اللون"],
    ["Palette", "لوحة الألوان"],
    ["The fader lights on the mixer move with the sound", "أضواء الفيدرات في المكسر تتحرك مع الصوت"],
    ["Fader lights follow the sound", "أضواء الفيدرات تتبع الصوت"],
    ["Fader lights stay lit", "أضواء الفيدرات تبقى مضاءة"],
    ["Fader colours follow the channel: a channel keeps its colour on whichever fader you put it", "ألوان الفيدرات تتبع القناة: القناة تحتفظ بلونها على أي فيدر تحطها"],
    ["Turn all the mixer's lights off when the computer shuts down", "طفّ كل أضواء المكسر لما ينطفي الكمبيوتر"],
    ["Try it: off for 3 seconds", "جرّبها: تنطفئ ٣ ثواني"],
    ["Buttons lit", "الأزرار مضاءة"],
    ["Buttons idle", "الأزرار خاملة"],
    ["Install GoXLR driver", "ثبّت تعريف GoXLR"],
    ["Comes with VESKO DUO. Windows asks for administrator approval once.", "يجي مع VESKO DUO. ويندوز يطلب موافقة المسؤول مرة وحدة."],
    ["Installing… approve the Windows prompt.", "جارٍ التثبيت… وافق على طلب ويندوز."],
    ["The driver install was cancelled.", "انلغى تثبيت التعريف."],
    ["Language", "اللغة"],
    ["Installed version", "الإصدار المثبّت"],
    ["Checking for updates…", "جارٍ البحث عن تحديثات…"],
    ["Online updates are not set up in this build", "التحديثات عبر الإنترنت غير مهيأة في هذي النسخة"],
    ["This copy was built without VESKO DUO's release channel.", "هذي النسخة مبنية بدون قناة إصدارات VESKO DUO."],
    ["VESKO DUO is up to date", "VESKO DUO محدّث"],
    ["Couldn't reach the update server", "تعذّر الوصول لخادم التحديثات"],
    ["What's in this version", "وش الجديد في هذا الإصدار"],
    ["Update now", "حدّث الحين"],
    ["Downloading…", "جارٍ التنزيل…"],
    ["Installing. VESKO DUO will close and reopen…", "جارٍ التثبيت. VESKO DUO بيتسكّر ويفتح من جديد…"],
    ["Updates come from VESKO DUO's release channel and are checked against VESKO DUO's signing key before they install, so only genuine VESKO DUO builds can be installed. VESKO DUO closes while the installer runs; your filters, sounds and settings stay.", "التحديثات تجي من قناة إصدارات VESKO DUO وتنفحص بمفتاح توقيع VESKO DUO قبل التثبيت، فما ينثبّت إلا نسخ VESKO DUO الأصلية. VESKO DUO يتسكّر وقت ما المثبّت يشتغل؛ فلاترك وأصواتك وإعداداتك تبقى."],
    ["dB", "dB"],
    ["Lighting written", "انكتبت الإضاءة"],
    ["Button lights", "أضواء الأزرار"],
    ["GoXLR mic processing off: gate, compressor, EQ, de-esser", "معالجة مايك الـ GoXLR متوقفة: البوابة، الضاغط، المعادل، مزيل الصفير"],
    ["GoXLR mic processing written", "انكتبت معالجة مايك الـ GoXLR"],
    ["Voice effects switched", "تبدّلت مؤثرات الصوت"],
    ["Your GoXLR on screen: faders, mutes, knobs, effects, sampler, lighting and routing, without the GoXLR app.", "الـ GoXLR حقك على الشاشة: الفيدرات والكتم والمقابض والمؤثرات والسامبلر والإضاءة والتوجيه، بدون برنامج GoXLR."],
    ["Your own VST3 and VST2 filters on the mic, with their settings saved.", "فلاترك من نوع VST3 وVST2 على المايك، وإعداداتها محفوظة."],
    ["VESKO filters: ready-made sounds for your mic.", "فلاتر VESKO: أصوات جاهزة لمايكك."],
    ["RU Zudez: only your voice, without claps, keys and room noise.", "التركيز الذكي: صوتك بس، بدون تصفيق وكيبورد وضجة الغرفة."],
    ["Filters on any channel, such as Music, and into the mic.", "فلاتر على أي قناة، مثل الموسيقى، وإلى المايك."],
    ["Choose which channel each program plays on.", "اختر القناة اللي يشتغل عليها كل برنامج."],
    ["Backup of your filters and settings, and updates with one press.", "نسخ احتياطي لفلاترك وإعداداتك، وتحديثات بضغطة وحدة."],
    ["Open source licences", "تراخيص المصادر المفتوحة"],
    ["Save", "حفظ"],
    ["Saved", "انحفظ"],
    ["VESKO filters", "فلاتر VESKO"],
    ["Undo", "تراجع"],
    ["Reload", "تحديث"],
    ["Use", "استخدم"],
    ["Get filters from the server", "جيب الفلاتر من الخادم"],
    ["Getting the filters…", "جارٍ جلب الفلاتر…"],
    ["The filters are here, and the first one is on your mic.", "وصلت الفلاتر، وأولها صار على مايكك."],
    ["The filters are here.", "وصلت الفلاتر."],
    ["You have every filter already.", "عندك كل الفلاتر أصلًا."],
    ["A filter file is not signed by VESKO, so it was not installed.", "ملف فلتر مو موقّع من VESKO، فما انثبّت."],
    ["Home", "الرئيسية"],
    ["Voice", "الصوت"],
    ["App", "التطبيق"],
    ["Pages", "الصفحات"],
    ["Before filters", "قبل الفلاتر"],
    ["Mic settings", "إعدادات المايك"],
    ["My sound", "صوتي"],
    ["Locked backup", "نسخة مقفلة"],
    ["All your settings in a file on your computer, locked with a password of yours. A forgotten password cannot be recovered. Filter files are not in it.", "كل إعداداتك في ملف على جهازك، مقفل بكلمة مرور منك. كلمة المرور إذا نسيتها ما ترجع. ملفات الفلاتر مو فيه."],
    ["Password (8 characters or more)", "كلمة المرور (8 أحرف أو أكثر)"],
    ["Backup password", "كلمة مرور النسخة"],
    ["Save to a file", "احفظ في ملف"],
    ["Open a file", "افتح ملف"],
    ["Licences", "التراخيص"],
    ["Use a password of 8 characters or more.", "استخدم كلمة مرور من 8 أحرف أو أكثر."],
    ["Wrong password, or the file is damaged.", "كلمة المرور غلط، أو الملف تالف."],
    ["This is not a VESKO DUO backup.", "هذي مو نسخة VESKO DUO."],
    ["Your settings are too big for a locked backup.", "إعداداتك أكبر من إنها تنحفظ في نسخة مقفلة."],
    ["No connection to VESKO.", "ما فيه اتصال مع VESKO."],
    ["Working…", "جارٍ العمل…"],
    ["Saved.", "انحفظ."],
    ["Done.", "تم."],
    ["Deleted.", "انحذف."],
    ["Your current filters and settings are replaced. Continue?", "فلاترك وإعداداتك الحالية بتنستبدل. تكمّل؟"],
    ["These filters are not on this computer:", "هذي الفلاتر مو موجودة على هذا الجهاز:"],
    ["For the VESKO team", "لفريق VESKO"],
    ["Connect", "اتصال"],
    ["Filter name", "اسم الفلتر"],
    ["Description", "الوصف"],
    ["New code", "رمز جديد"],
    ["Connected. You can send filters now.", "تم الاتصال. تقدر ترسل فلاتر الحين."],
    ["This account may not publish filters.", "هذا الحساب ما يقدر ينشر فلاتر."],
    ["Write a name for the filter.", "اكتب اسم للفلتر."],
    ["A new version is out. Updating replaces your changes to it; Undo brings them back.", "طلع إصدار جديد. التحديث يستبدل تعديلاتك عليه، و«تراجع» يرجّعها."],
    ["Where to save the filter file", "وين تحفظ ملف الفلتر"],
    ["Could not reach the VESKO server. Check your internet connection.", "تعذّر الوصول لخادم VESKO. تأكد من اتصالك بالإنترنت."],
    ["The answer did not come from the real VESKO server, so it was ignored.", "الرد ما جا من خادم VESKO الحقيقي، فانتجاهل."],
    ["Too many tries. Wait a minute.", "محاولات كثيرة. انتظر دقيقة."],
    ["This filter needs a newer VESKO DUO.", "هذا الفلتر يحتاج إصدار أحدث من VESKO DUO."],
    ["This filter is no longer available.", "هذا الفلتر ما عاد متوفر."],
    ["Add filters to the mic first.", "أضف فلاتر للمايك أول."],
    ["Filter is on your mic. Undo brings your own filters back.", "الفلتر صار على مايكك. «تراجع» يرجّع فلاترك."],
    ["Your filters are back.", "رجعت فلاترك."],
    ["No VESKO filters yet.", "ما فيه فلاتر VESKO للحين."],
    ["Search filters", "ابحث في الفلاتر"],
    ["All", "الكل"],
    ["No filter matches.", "ما فيه فلتر مطابق."],
    ["Add to favourites", "أضف للمفضلة"],
    ["Remove from favourites", "شيل من المفضلة"],
    ["Support", "الدعم"],
    ["Write to VESKO", "اكتب لـ VESKO"],
    ["Send", "إرسال"],
    ["You", "أنت"],
    ["Sent. The answer comes here.", "انرسلت. الرد يجيك هنا."],
    ["Write your message first.", "اكتب رسالتك أول."],
    ["That is all the messages for today. We will answer you here.", "هذي كل الرسائل المسموحة اليوم. بنرد عليك هنا."],
    ["Code from VESKO Portal", "الرمز من VESKO Portal"],
    ["Send to VESKO Portal", "أرسل إلى VESKO Portal"],
    ["Sends the settings of the filters on your mic, never the plugins. Customers get them after you publish in VESKO Portal.", "يرسل إعدادات الفلاتر اللي على مايكك، وما يرسل الإضافات أبدًا. العملاء يحصلون عليها بعد ما تنشرها في VESKO Portal."],
    ["Sent. Publish it in VESKO Portal when you are ready.", "انرسل. انشره في VESKO Portal لما تكون جاهز."],
    ["This code is wrong or has expired. Make a new one in VESKO Portal.", "هذا الرمز غلط أو انتهى. سوّ واحد جديد في VESKO Portal."],
    ["This computer may not send filters. Connect it with a code from VESKO Portal.", "هذا الجهاز ما يقدر يرسل فلاتر. اربطه برمز من VESKO Portal."],
    ["Your messages and the answers are kept by the VESKO service. Do not write passwords here.", "رسائلك والردود محفوظة عند خدمة VESKO. لا تكتب كلمات مرور هنا."],
    ["This computer's motherboard has no serial number, so VESKO cannot recognise it. Please contact support.", "اللوحة الأم في هذا الجهاز ما لها رقم تسلسلي، فما تقدر VESKO تتعرّف عليه. تواصل مع الدعم."],
  ]);
  const look = (s) => (AR.has(s) ? AR.get(s) : s);
  const up = (s) => s.toUpperCase();

  // The patterns for texts without a row, tried in this order; the first match builds the
  // Arabic from its captured parts. A part on one line is `.`, one that may span lines `[\s\S]`.
  const PAT = [
    [/^You need: (.+)$/, (m) => `تحتاج: ${m[1]}`],
    [/^Saved to ([\s\S]+)$/, (m) => `انحفظ في ${m[1]}`],
    [/^Running (.+)$/, (m) => `يعمل ${m[1]}`],
    [/^No channel · (.+)$/, (m) => `بدون قناة · ${look(m[1])}`],
    [/^(.+) \(not connected\)$/, (m) => `${m[1]} (غير متصل)`],
    [/^Backed up to ([\s\S]+)$/, (m) => `تم النسخ إلى ${m[1]}`],
    [/^Backup failed: ([\s\S]*)$/, (m) => `فشل النسخ: ${m[1]}`],
    [/^Restore failed: ([\s\S]*)$/, (m) => `فشلت الاستعادة: ${m[1]}`],
    [/^Found a filters backup from ([\s\S]+) in ([\s\S]+) \(([\s\S]+) filters\)\. Restore it\?$/,
      (m) => `لقيت نسخة فلاتر بتاريخ ${m[1]} في ${m[2]} (${m[3]} فلتر). تبي تستعيدها؟`],
    [/^Restore the backup from ([\s\S]+) in ([\s\S]+) \(([\s\S]+) filters\)\? Your current filters and their settings are replaced\.$/,
      (m) => `استعادة النسخة بتاريخ ${m[1]} من ${m[2]} (${m[3]} فلتر)؟ فلاترك الحالية وإعداداتها تُستبدل.`],
    [/^Version (.+) is available$/, (m) => `الإصدار ${m[1]} متوفر`],
    [/^Downloading… (.+) of (.+) MB$/, (m) => `جارٍ التنزيل… ${m[1]} من ${m[2]} ميغابايت`],
    [/^Update failed: ([\s\S]*)$/, (m) => `فشل التحديث: ${m[1]}`],
    [/^Could not open: ([\s\S]*)$/, (m) => `تعذّر الفتح: ${m[1]}`],
    [/^(.+) · serial (.+) · firmware (.+)$/, (m) => `${m[1]} · الرقم التسلسلي ${m[2]} · البرنامج الثابت ${m[3]}`],
    [/^Sound for pad (.+) · (.+)$/, (m) => `صوت الزر ${m[1]} · ${look(m[2])}`],
    [/^On fader (.+)$/, (m) => `على الفيدر ${m[1]}`],
    [/^Channel on fader (.+)$/, (m) => `القناة على الفيدر ${m[1]}`],
    [/^Fader ([A-D])$/, (m) => `الفيدر ${m[1]}`],
    [/^(.+): press to play \/ stop$/, (m) => `${m[1]}: اضغط للتشغيل / الإيقاف`],
    [/^Kept with VESKO: (.*)$/, (m) => `محفوظة عند VESKO: ${m[1]}`],
    [/^Last change: ([\s\S]*)$/, (m) => `آخر تغيير: ${m[1]}`],
    [/^not loaded: ([\s\S]*)$/, (m) => `لم يُحمَّل: ${m[1]}`],
    [/^(\d+) usable(?:, (\d+) failed)?$/, (m) => (m[2] === undefined ? `${m[1]} صالح` : `${m[1]} صالح، ${m[2]} فشل`)],
    [/^(\d+) µs avg(?: · (\d+) errors)?$/, (m) => (m[2] === undefined ? `${m[1]} µs متوسط` : `${m[1]} µs متوسط · ${m[2]} أخطاء`)],
    [/^mic (.+?) dB → out (.+?) dB(.*)$/, (m) => `المايك ${m[1]} dB ← الإخراج ${m[2]} dB${look(m[3])}`],
    [/^Your voice reaches VESKO DUO \((.+?) dB\) but nothing comes out of your filters/,
      (m) => `صوتك يصل إلى VESKO DUO (${m[1]} dB) لكن لا يخرج شيء من فلاترك: بوابة (مثل DeeGate) تبقى مغلقة عند هذا المستوى. ارفع كسب الإدخال (بطاقة الإشارة) حتى تصل ذروة صوتك قرابة \u200e-12 dB، أو ارفع كسب المايك.`],
    [/^Not playing: (.*)$/, (m) => `لا يعمل: ${m[1]}`],
    [/^Raise (\w+) to 100%$/, (m) => `ارفع ${up(m[1])} إلى 100%`],
    [/^Unmute (\w+)$/, (m) => `فك كتم ${up(m[1])}`],
    [/^The (\w+) fader is muted on the GoXLR, so you can't hear yourself there\.$/,
      (m) => `فيدر ${up(m[1])} مكتوم في الـ GoXLR، فما تسمع صوتك عليه.`],
    [/^The (\w+) fader is low: VESKO DUO adds 24 dB, the rest is missing\. Raise the \w+ fader for a louder, cleaner sound\.$/,
      (m) => `فيدر ${up(m[1])} في الـ GoXLR واطي: VESKO DUO يزود 24 dB والباقي ناقص. ارفع فيدر ${up(m[1])} عشان يطلع صوتك أعلى وأنقى.`],
    [/^You hear it with its filters, as Discord does \(played on (.+); keep that fader up\)\.$/,
      (m) => `تسمعها بفلاترها مثل ما يسمعها الدسكورد (تُشغَّل على قناة ${up(m[1])}؛ خلّ فيدرها مرفوع).`],
    [/^· (.+)$/, (m) => `· ${look(m[1])}`],
    [/^Fader ([A-D]) (top|bottom)$/, (m) => `الفيدر ${m[1]} ${m[2] === 'top' ? 'أعلى' : 'أسفل'}`],
    [/^(\d+) VST2$/, (m) => `${m[1]} VST2`],
    [/^Driver (installed.*)\. Connecting…$/,
      (m) => (m[1].includes('restart') ? 'تم تثبيت التعريف؛ أعد تشغيل ويندوز لإكماله. جارٍ الاتصال…' : 'تم تثبيت التعريف. جارٍ الاتصال…')],
    [/^(.+) → Mic$/, (m) => `${look(m[1])} ← المايك`],
    [/^No signal at all from "(.*)" \(digital silence\)/,
      (m) => `لا توجد أي إشارة من "${m[1]}" (صمت رقمي). غالبًا المايك موصول بجهاز آخر أو مكتوم من الجهاز. جرّب إدخالًا آخر.`],
    [/^(\d\d:\d\d:\d\d\s+)([\s\S]+)$/, (m) => m[1] + tr(m[2])],
    [/^Button (\w+) pressed$/, (m) => `ضُغط الزر ${m[1]}`],
    [/^Button (\w+) released$/, (m) => `أُفلت الزر ${m[1]}`],
    [/^(\w+) volume (\d+)% \((hardware|app)\)$/,
      (m) => `صوت ${look(m[1])} ${m[2]}% (${m[3] === 'hardware' ? 'من الجهاز' : 'من البرنامج'})`],
    [/^Fader (\w+) → (\w+)$/, (m) => `الفيدر ${m[1]} ← ${look(m[2])}`],
    [/^Fader (\w+) (muted|unmuted)$/, (m) => `الفيدر ${m[1]} ${m[2] === 'muted' ? 'مكتوم' : 'غير مكتوم'}`],
    [/^Cough (muted|released)$/, (m) => (m[1] === 'muted' ? 'زر الكحة: مكتوم' : 'زر الكحة: أُفلت')],
    [/^Mic type (\w+)$/, (m) => `نوع المايك ${m[1]}`],
    [/^(\w+) mic gain (.+) dB$/, (m) => `كسب المايك ${m[1]} ${m[2]} dB`],
    [/^Knob (\w+) = (.+)$/, (m) => `المقبض ${look(m[1])} = ${m[2]}`],
    [/^Route (\w+) → (\w+) (on|off)$/,
      (m) => `التوجيه ${look(m[1])} ← ${look(m[2])} ${m[3] === 'on' ? 'مفعّل' : 'متوقف'}`],
    [/^Connected: (.+) \(serial (.+)\), nothing written$/, (m) => `متصل: ${m[1]} (الرقم التسلسلي ${m[2]})، لم يُكتب شيء`],
    [/^RU Zudez needs 48 kHz; the output runs at (\d+) Hz$/, (m) => `التركيز الذكي يحتاج 48 كيلوهرتز؛ الإخراج يعمل على ${m[1]} هرتز`],
  ];

  // The Arabic of a trimmed text, or null when it has none. Texts without a Latin letter or an
  // arrow (numbers, dots, meters, Arabic) are turned away first.
  const CANDIDATE = /[A-Za-z→]/;
  function arabicOf(key) {
    if (key === '' || !CANDIDATE.test(key)) return null;
    let out = null;
    if (AR.has(key)) out = AR.get(key);
    else {
      for (const [re, build] of PAT) {
        const m = re.exec(key);
        if (m) {
          out = build(m);
          break;
        }
      }
    }
    return out === null || out === key ? null : out;
  }
  // A text with its translation in place of its trimmed content (the white space around it stays),
  // or the text itself when there is none.
  function tr(text) {
    const s = String(text);
    const key = s.trim();
    const out = arabicOf(key);
    return out === null ? s : s.replace(key, () => out);
  }

  // What the layer last wrote to each text node and attribute: a mutation record of its own write
  // is never translated again, so a text that is not a fixed point costs one write and never
  // loops. Such a text is reported once.
  const wroteText = new WeakMap();
  const wroteAttr = new WeakMap();
  const reported = new Set();
  function checked(out) {
    if (tr(out) !== out && !reported.has(out)) {
      reported.add(out);
      console.warn('language layer: a translation would translate further: ' + JSON.stringify(out));
    }
    return out;
  }

  const ATTRS = ['title', 'placeholder', 'aria-label'];
  const KEPT = '#gx-device, [data-keep-lang]';
  const SKIP = new Set(['SCRIPT', 'STYLE', 'CODE']);

  function doText(node) {
    const parent = node.parentElement;
    if (!parent || SKIP.has(parent.tagName) || parent.closest(KEPT)) return;
    const data = node.data;
    if (wroteText.get(node) === data) return;
    const out = tr(data);
    if (out === data) return;
    wroteText.set(node, checked(out));
    node.data = out;
  }
  function doAttrs(el) {
    for (const name of ATTRS) {
      const v = el.getAttribute(name);
      if (!v) continue;
      const mine = wroteAttr.get(el);
      if (mine && mine[name] === v) continue;
      const out = tr(v);
      if (out === v) continue;
      const record = mine || {};
      record[name] = checked(out);
      wroteAttr.set(el, record);
      el.setAttribute(name, out);
    }
  }
  function walk(node) {
    if (node.nodeType === Node.TEXT_NODE) return doText(node);
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    doAttrs(node);
    const it = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = it.nextNode(); n; n = it.nextNode()) {
      if (n.nodeType === Node.TEXT_NODE) doText(n);
      else doAttrs(n);
    }
  }

  // English pages are the texts as written: the layer translates only into Arabic.
  if (lang === 'ar') {
    window.translateText = tr;
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') doText(r.target);
        else if (r.type === 'attributes') doAttrs(r.target);
        else for (const n of r.addedNodes) walk(n);
      }
    }).observe(root, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ATTRS });
    whenParsed(() => walk(document.body));
  }
}
