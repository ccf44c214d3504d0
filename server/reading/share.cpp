/*
 * Builds the Share button with its menu and supplies the browser script behind it. One constant
 * table drives the markup and the self-check, while the script is a fixed text whose switch has to
 * be kept in step with that table by hand. In the browser, a click on a menu button hands its
 * data-share-action value to shareToDestination, which runs a function or opens a URL and then
 * closes the menu. The self-check renders the menu and searches both texts, so a table row without
 * its counterpart is reported by action name.
 */
#include "server/reading/share.hpp"

#include <iterator>

#include <fmt/core.h>

namespace quillory::share {

namespace {

// Menu order. The fragment is what the script must hold for the target to
// work: the function it runs, or the address up to its first query key.
constexpr Target kTargets[] = {
    {"native", "Native Share", "sharePost()"},
    {"copy-url", "Copy URL", "copyShareUrl()"},
    {"copy-prompt", "Copy Prompt", "copyText(prompt)"},
    {"claude", "Claude", "https://claude.ai/new?q="},
    {"openai", "OpenAI / ChatGPT", "https://chatgpt.com/?q="},
    {"grok", "Grok", "https://grok.com/?q="},
    {"x", "X", "https://x.com/intent/tweet?text="},
    {"telegram", "Telegram", "https://t.me/share/url?url="},
    {"reddit", "Reddit", "https://www.reddit.com/submit?url="},
    {"hackernews", "Hacker News", "https://news.ycombinator.com/submitlink?u="},
    {"linkedin", "LinkedIn", "https://www.linkedin.com/sharing/share-offsite/?url="},
    {"nightcafe", "NightCafe", "https://creator.nightcafe.studio/create"},
    {"deepseek", "DeepSeek Chat", "https://chat.deepseek.com/?q="},
    {"github", "Search GitHub", "https://github.com/search?q="},
    {"huggingface", "Search Hugging Face", "https://huggingface.co/search?q="},
};

// The listeners are attached to the buttons present when the script runs, so the menu markup has
// to come earlier in the page. The page globals are read inside the functions, not while loading.
// Prompts go into query strings, so getSharePrompt cuts the paste text: 5000 characters become the
// first 4000 plus a truncation note. NightCafe's address carries no prompt, which is why that case
// copies it to the clipboard before opening the site. Where the clipboard API is absent or
// refuses, copyText falls back to a hidden textarea and execCommand.
constexpr std::string_view kScript = R"js(<script>
(function(){
  function pasteText(){var pre=document.querySelector('pre');return pre?pre.textContent:'';}
  function copyShareUrl(){
    if(navigator.clipboard&&navigator.clipboard.writeText){
      navigator.clipboard.writeText(pasteUrl).then(function(){alert('Paste URL copied:\n\n'+pasteUrl);},function(){alert(pasteUrl);});
    }else{alert(pasteUrl);}
  }
  function copyShareBody(){
    var text=pasteText();
    if(!text){copyShareUrl();return;}
    if(navigator.clipboard&&navigator.clipboard.writeText){
      navigator.clipboard.writeText(text).then(function(){alert('Paste content copied.');},function(){alert(text.slice(0,1000));});
    }else{alert(text.slice(0,1000));}
  }
  function sharePost(){
    var text=pasteText();
    if(navigator.share){
      navigator.share({title:title,url:pasteUrl,text:text||('Check out this paste: '+pasteUrl)}).catch(function(){copyShareBody();});
    }else{copyShareBody();}
  }
  function getSharePrompt(){
    var text=pasteText();
    var excerpt=text.length>4000?text.slice(0,4000)+'\n\n[content truncated for URL length]':text;
    return 'Title: '+title+'\nURL: '+pasteUrl+'\n\n'+excerpt;
  }
  function getSearchQuery(){return title+' '+pasteText().slice(0,1000);}
  function fallbackCopyText(text){
    var area=document.createElement('textarea');
    area.value=text;area.setAttribute('readonly','');
    area.style.position='absolute';area.style.left='-9999px';
    document.body.appendChild(area);area.select();
    var ok=false;try{ok=document.execCommand('copy');}catch(e){ok=false;}
    document.body.removeChild(area);
    if(ok){alert('Share prompt copied.');}else{alert(text.slice(0,1000));}
  }
  function copyText(text){
    if(navigator.clipboard&&navigator.clipboard.writeText){
      navigator.clipboard.writeText(text).then(function(){alert('Share prompt copied.');},function(){fallbackCopyText(text);});
    }else{fallbackCopyText(text);}
  }
  function toggleShareMenu(){var m=document.getElementById('shareMenu');if(m){m.classList.toggle('open');}}
  function hideShareMenu(){var m=document.getElementById('shareMenu');if(m){m.classList.remove('open');}}
  function openShareUrl(url){window.open(url,'_blank','noopener,noreferrer');}
  function shareToDestination(action){
    var prompt=getSharePrompt();
    var u=encodeURIComponent(pasteUrl),t=encodeURIComponent(title);
    var p=encodeURIComponent(prompt),s=encodeURIComponent(getSearchQuery());
    switch(action){
      case 'native':sharePost();break;
      case 'copy-url':copyShareUrl();break;
      case 'copy-prompt':copyText(prompt);break;
      case 'claude':openShareUrl('https://claude.ai/new?q='+p);break;
      case 'openai':openShareUrl('https://chatgpt.com/?q='+p);break;
      case 'grok':openShareUrl('https://grok.com/?q='+p);break;
      case 'x':openShareUrl('https://x.com/intent/tweet?text='+encodeURIComponent('Check out this paste: '+pasteUrl)+'&url='+u);break;
      case 'telegram':openShareUrl('https://t.me/share/url?url='+u+'&text='+t);break;
      case 'reddit':openShareUrl('https://www.reddit.com/submit?url='+u+'&title='+t);break;
      case 'hackernews':openShareUrl('https://news.ycombinator.com/submitlink?u='+u+'&t='+t);break;
      case 'linkedin':openShareUrl('https://www.linkedin.com/sharing/share-offsite/?url='+u);break;
      case 'nightcafe':copyText(prompt);openShareUrl('https://creator.nightcafe.studio/create');break;
      case 'deepseek':openShareUrl('https://chat.deepseek.com/?q='+p);break;
      case 'github':openShareUrl('https://github.com/search?q='+s+'&type=code');break;
      case 'huggingface':openShareUrl('https://huggingface.co/search?q='+s);break;
      default:break;
    }
    hideShareMenu();
  }
  window.copyShareUrl=copyShareUrl;window.copyShareBody=copyShareBody;window.sharePost=sharePost;
  window.getSharePrompt=getSharePrompt;window.copyText=copyText;window.fallbackCopyText=fallbackCopyText;
  window.toggleShareMenu=toggleShareMenu;window.hideShareMenu=hideShareMenu;
  window.openShareUrl=openShareUrl;window.shareToDestination=shareToDestination;
  document.querySelectorAll('[data-share-action]').forEach(function(b){
    b.addEventListener('click',function(ev){ev.stopPropagation();shareToDestination(b.getAttribute('data-share-action'));});
  });
  document.addEventListener('click',function(ev){
    var m=document.getElementById('shareMenu'),btn=document.getElementById('shareMenuButton');
    if(!m||!m.classList.contains('open'))return;
    if(m.contains(ev.target)||(btn&&btn.contains(ev.target)))return;
    hideShareMenu();
  });
  document.addEventListener('keydown',function(ev){if(ev.key==='Escape'){hideShareMenu();}});
})();
</script>)js";

}  // namespace

// Together with targets_end this gives a half-open range over the constant table. The pointers
// stay valid for the whole run, and nothing has to be freed.
const Target* targets_begin() { return std::begin(kTargets); }
// Points one past the last row, so it serves as a loop bound and must not be dereferenced.
const Target* targets_end() { return std::end(kTargets); }

// Returns a new string on each call, with one button per table row in table order. The ids
// shareMenuButton and shareMenu are the ones the script looks up, so renaming either here means
// renaming it there too.
std::string render_share_menu() {
  std::string out =
      "<div class=\"share-wrap\">\n"
      "  <button class=\"reply-btn\" id=\"shareMenuButton\" onclick=\"toggleShareMenu()\">Share</button>\n"
      "  <div class=\"share-menu\" id=\"shareMenu\">\n";
  // Action and label go into the HTML unescaped. That works because the rows are constants without
  // markup characters; a label containing an ampersand or a quote would need escaping here and in
  // the self-check's search. The action must equal a case of the script's switch, since an unknown
  // one only closes the menu.
  for (const auto& t : kTargets) out += fmt::format("    <button data-share-action=\"{}\">{}</button>\n", t.action, t.label);
  out += "  </div>\n</div>";
  return out;
}

// The view refers to a constant with static storage, so callers may keep it without copying.
std::string_view share_script() { return kScript; }

// Checks the menu first and the script second, and stops at the first mismatch. It compares text
// only: no JavaScript is run and no destination is contacted.
std::expected<void, std::string> run_share_menu_test() {
  std::string menu = render_share_menu();
  for (const auto& t : kTargets) {
    // The search includes the closing quote, so a short action such as "x" cannot be satisfied by
    // a longer one that merely starts with the same letter.
    if (menu.find(fmt::format("data-share-action=\"{}\"", t.action)) == std::string::npos)
      return std::unexpected(fmt::format("share menu is missing action '{}'", t.action));
    // Labels are searched for exactly as the table spells them, which matches because the renderer
    // writes them unchanged.
    if (menu.find(t.label) == std::string::npos)
      return std::unexpected(fmt::format("share menu is missing label '{}'", t.label));
  }
  // Fragments are matched byte for byte, so reformatting the script can fail this check even when
  // its behaviour stays the same. For reddit, the text up to "submit?url=" has to appear in one
  // piece; splitting that literal into two joined strings would break the match.
  for (const auto& t : kTargets)
    if (kScript.find(t.fragment) == std::string_view::npos)
      return std::unexpected(fmt::format("share script is missing '{}' fragment '{}'", t.action, t.fragment));
  // An empty expected<void> is the success value.
  return {};
}

}  // namespace quillory::share
